#pragma once
// Jobs the backend runs by itself on a timer: the weekly finance summaries
// (public.send_weekly_finance_summaries, which sends each gym's summary once a
// week however often it runs). Off unless `finance-summary-interval` is set.
#include "app.hpp"

namespace standin {

void startSchedule(App& app);
void stopSchedule(App& app);

}  // namespace standin
