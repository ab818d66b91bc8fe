-- Class schedule: the rules on a member's own bookings.
--
-- Series and instances are written by the gym's owners and admins (row rules in
-- 20_rls.sql). A member books and cancels their own seat in a scheduled class
-- of their gym, as the companion app does; marking attendance ("attended",
-- "no_show") is for the gym's owners and admins only. A refusal carries the
-- bare code with SQLSTATE 42501 (not allowed) or 22023 (bad argument).

set client_min_messages = warning;

create or replace function public.guard_class_booking()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
begin
  if new.status not in ('booked', 'attended', 'no_show', 'cancelled') then
    raise exception 'INVALID_BOOKING_STATUS' using errcode = '22023';
  end if;
  if not public.is_request_role() or public.can_admin_class_instance(new.instance_id) then
    return new;
  end if;
  if tg_op = 'INSERT' then
    if new.status <> 'booked' then
      raise exception 'NOT_ALLOWED' using errcode = '42501';
    end if;
    if not exists (select 1 from public.gym_class_instances
                   where id = new.instance_id and status = 'scheduled') then
      raise exception 'CLASS_NOT_SCHEDULED' using errcode = '42501';
    end if;
  elsif new.status is distinct from old.status
        and (new.status not in ('booked', 'cancelled') or old.status not in ('booked', 'cancelled')) then
    -- a member neither marks attendance nor undoes a mark
    raise exception 'NOT_ALLOWED' using errcode = '42501';
  end if;
  return new;
end
$$;

drop trigger if exists guard_class_booking on public.gym_class_bookings;
create trigger guard_class_booking before insert or update on public.gym_class_bookings
  for each row execute function public.guard_class_booking();
