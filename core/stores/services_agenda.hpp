#pragma once
// What the agenda screens show, computed from the services snapshot: the
// day or week in the gym's zone with its lanes and labels, the booking
// dialog's choices and free slots, the patient picker's entries, one
// appointment's detail with the actions the viewer may take, and the payment
// dialog's rules. The page renders these answers as they are.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "stores/services_store.hpp"

namespace gym::bridge {
class Router;
}

namespace gym::stores::agenda {

using Json = nlohmann::json;

struct AgendaQuery {
  std::string view = "day";                 // "day" | "week"
  std::optional<std::string> anchor;        // date key; none: the gym's today
  std::optional<std::string> practitioner;  // administrators' filter
};
// `language` picks the formatting locale; `nowMs` decides the gym's today.
Json agendaView(const ServicesSnapshot& snap, const ServiceViewer& viewer, const AgendaQuery& query, std::int64_t nowMs,
                std::string_view language);

struct BookingQuery {
  std::optional<std::string> serviceId, practitionerId;
  std::string date;
  std::optional<std::string> time;  // "HH:MM" typed by the user
};
Json bookingOptions(const ServicesSnapshot& snap, const ServiceViewer& viewer, const BookingQuery& query);

// "existing" or "member" entries matching the search, at most eight.
Json patientOptions(const ServicesSnapshot& snap, const ServiceViewer& viewer, std::string_view tab,
                    std::string_view search);

Json appointmentDetail(const ServicesSnapshot& snap, const ServiceViewer& viewer, const std::string& appointmentId,
                       std::string_view language);

Json paymentForm(const ServicesSnapshot& snap, const ServiceViewer& viewer, std::int64_t nowMs,
                 std::string_view language);

// The agenda's read commands on "servicesStore".
void exposeAgendaCommands(bridge::Router& router, boost::asio::any_io_executor executor,
                          std::shared_ptr<ServicesStore> store);

}  // namespace gym::stores::agenda
