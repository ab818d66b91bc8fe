-- Staff and e-mail invitations.
--
-- create_gym_invite / cancel_gym_invite manage the gym's e-mail invitations
-- (gym_invites, never written directly: its token is a bearer secret that only
-- the gym's owners and admins read). cancel_staff_invite is replayed from the
-- desk's offline queue and drops a person's pending staff memberships of one
-- role; replaying it is harmless. record_gym_invite_sent is the mail function's
-- bookkeeping (service role only): the send count and the last mail time behind
-- the cooldown and the send limit. An account confirmed with an invited address
-- gets a pending staff membership for each open staff invitation, which the
-- invitee then accepts (accept_staff_invite) or the gym cancels.
--
-- A person is matched to an address by their account's confirmed address, never
-- by the profile's copy of it.
--
-- Refusals carry the bare code as the message; the SQLSTATE tells its kind
-- (42501 not allowed, P0002 no such row, 22023 bad argument, P0001 refused).

set client_min_messages = warning;

-- The gap between two mails of one invitation, and the most mails it may get.
create or replace function public.gym_invite_cooldown()
returns interval
language sql immutable
as $$ select interval '5 minutes' $$;

create or replace function public.gym_invite_send_limit()
returns integer
language sql immutable
as $$ select 5 $$;

-- NOT_GYM_ADMIN unless the caller is an active owner or admin of the gym (a
-- missing gym included).
create or replace function public.invite_require_admin(p_gym_id uuid)
returns void
language plpgsql stable
set search_path = public, pg_temp
as $$
begin
  if p_gym_id is null or not public.is_gym_admin(p_gym_id) then
    raise exception 'NOT_GYM_ADMIN' using errcode = '42501';
  end if;
end
$$;

-- create_gym_invite ------------------------------------------------------------
-- Invites an e-mail address to the gym in a role. An open invitation of the same
-- address is renewed (role, expiry, inviter) unless it was mailed within the
-- cooldown or has reached the send limit. Answers the invitation row.

create or replace function public.create_gym_invite(p_gym_id uuid, p_email text, p_role text)
returns setof public.gym_invites
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid    uuid := public.require_uid();
  v_email  text := lower(btrim(coalesce(p_email, '')));
  v_open   public.gym_invites;
begin
  perform public.invite_require_admin(p_gym_id);
  if v_email !~ '^[^@[:space:]]+@[^@[:space:]]+\.[^@[:space:]]+$' or length(v_email) > 320 then
    raise exception 'INVALID_EMAIL' using errcode = '22023';
  end if;
  if p_role is null or p_role not in ('admin', 'trainer', 'practitioner', 'client') then
    raise exception 'INVALID_INVITE_ROLE' using errcode = '22023';
  end if;

  if exists (
    select 1 from public.gym_memberships m
    join auth.users u on u.id = m.profile_id and u.email_confirmed_at is not null
    where m.gym_id = p_gym_id and m.status = 'active' and lower(u.email) = v_email
  ) then
    raise exception 'ALREADY_GYM_MEMBER' using errcode = 'P0001';
  end if;
  if exists (
    select 1 from public.gym_memberships m
    join auth.users u on u.id = m.profile_id and u.email_confirmed_at is not null
    where m.gym_id = p_gym_id and m.status = 'pending'
      and m.role in ('admin', 'trainer', 'practitioner') and lower(u.email) = v_email
  ) then
    raise exception 'PENDING_STAFF_INVITE' using errcode = 'P0001';
  end if;

  -- Expired open invitations of the address are replaced by the new one.
  delete from public.gym_invites
   where gym_id = p_gym_id and lower(email) = v_email and accepted_at is null and expires_at <= now();

  select * into v_open
  from public.gym_invites
  where gym_id = p_gym_id and lower(email) = v_email and accepted_at is null
  order by created_at desc
  limit 1
  for update;

  if v_open.id is not null then
    if v_open.last_sent_at is not null and v_open.last_sent_at > now() - public.gym_invite_cooldown() then
      raise exception 'INVITE_SEND_COOLDOWN' using errcode = 'P0001';
    end if;
    if v_open.send_count >= public.gym_invite_send_limit() then
      raise exception 'INVITE_SEND_LIMIT' using errcode = 'P0001';
    end if;
    return query
      update public.gym_invites
         set role = p_role, invited_by = v_uid, expires_at = now() + interval '7 days'
       where id = v_open.id
      returning *;
    return;
  end if;

  return query
    insert into public.gym_invites (gym_id, email, role, invited_by)
    values (p_gym_id, v_email, p_role, v_uid)
    returning *;
end
$$;

-- cancel_gym_invite ------------------------------------------------------------
-- Deletes an open invitation of a gym the caller runs.

create or replace function public.cancel_gym_invite(p_id uuid)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid    uuid := public.require_uid();
  v_invite public.gym_invites;
begin
  select * into v_invite from public.gym_invites where id = p_id for update;
  if v_invite.id is null then
    raise exception 'INVITE_NOT_FOUND' using errcode = 'P0002';
  end if;
  perform public.invite_require_admin(v_invite.gym_id);
  if v_invite.accepted_at is not null then
    raise exception 'INVITE_ALREADY_USED' using errcode = 'P0001';
  end if;
  delete from public.gym_invites where id = p_id;
end
$$;

-- cancel_staff_invite ----------------------------------------------------------
-- Drops the person's pending staff memberships of that role in the gym. None
-- left (already cancelled or answered) is not an error: the call is replayed.

create or replace function public.cancel_staff_invite(p_gym_id uuid, p_profile_id uuid, p_role text)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
  v_uid uuid := public.require_uid();
begin
  perform public.invite_require_admin(p_gym_id);
  if p_role is null or p_role not in ('admin', 'trainer', 'practitioner') then
    raise exception 'INVALID_INVITE_ROLE' using errcode = '22023';
  end if;
  delete from public.gym_memberships
   where gym_id = p_gym_id and profile_id = p_profile_id and role = p_role and status = 'pending';
  -- The e-mail invitation behind it stops working too.
  delete from public.gym_invites i
   using auth.users u
   where u.id = p_profile_id and u.email_confirmed_at is not null
     and i.gym_id = p_gym_id and i.role = p_role and i.accepted_at is null
     and lower(i.email) = lower(u.email);
end
$$;

-- record_gym_invite_sent -------------------------------------------------------
-- The mail function's note that a mail of the invitation was accepted for delivery.

create or replace function public.record_gym_invite_sent(p_id uuid)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  update public.gym_invites
     set send_count = send_count + 1, last_sent_at = now()
   where id = p_id;
end
$$;

-- Invitations → pending staff memberships ---------------------------------------
-- When an account's address is confirmed (at sign-up when no confirmation is
-- asked), each open, unexpired staff invitation of that address becomes a
-- pending membership. Runs after on_auth_user_created, which makes the profile.

create or replace function public.pending_staff_from_invites()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
  if new.email_confirmed_at is null or new.email is null
     or (tg_op = 'UPDATE' and old.email_confirmed_at is not null) then
    return new;
  end if;
  insert into public.gym_memberships (gym_id, profile_id, role, status)
  select distinct i.gym_id, new.id, i.role, 'pending'
  from public.gym_invites i
  where lower(i.email) = lower(new.email) and i.accepted_at is null and i.expires_at > now()
    and i.role in ('admin', 'trainer', 'practitioner')
    and exists (select 1 from public.profiles p where p.id = new.id)
    and not exists (
      select 1 from public.gym_memberships m
      where m.gym_id = i.gym_id and m.profile_id = new.id and m.role = i.role
    );
  return new;
end
$$;

drop trigger if exists on_auth_user_invited on auth.users;
create trigger on_auth_user_invited
  after insert or update of email_confirmed_at on auth.users
  for each row execute function public.pending_staff_from_invites();

revoke execute on function public.pending_staff_from_invites() from public, anon, authenticated;
revoke execute on function public.create_gym_invite(uuid, text, text) from public, anon;
revoke execute on function public.cancel_gym_invite(uuid) from public, anon;
revoke execute on function public.cancel_staff_invite(uuid, uuid, text) from public, anon;
revoke execute on function public.record_gym_invite_sent(uuid) from public, anon, authenticated;
grant execute on function public.create_gym_invite(uuid, text, text) to authenticated;
grant execute on function public.cancel_gym_invite(uuid) to authenticated;
grant execute on function public.cancel_staff_invite(uuid, uuid, text) to authenticated;
grant execute on function public.record_gym_invite_sent(uuid) to service_role;

-- The table is written only through the procedures above: it has no write
-- policy, so the row rules refuse every direct write.
