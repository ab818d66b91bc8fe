-- Storage buckets with their rules, and the authorisation of private realtime
-- channels where the platform keeps it in the database.
--
-- "avatars": "<profile id>/avatar.<ext>", written by that user only.
-- "gym-logos": "<gym id>/logo.png", written by the gym's staff (owners, admins,
-- practitioners: everyone who sees the logo control).
-- Both are public for reading.

set client_min_messages = warning;

insert into storage.buckets (id, name, public)
values ('avatars', 'avatars', true), ('gym-logos', 'gym-logos', true)
on conflict (id) do update set public = excluded.public;

drop policy if exists gym_buckets_select on storage.buckets;
drop policy if exists gym_objects_select on storage.objects;
drop policy if exists gym_avatars_insert on storage.objects;
drop policy if exists gym_avatars_update on storage.objects;
drop policy if exists gym_avatars_delete on storage.objects;
drop policy if exists gym_logos_insert on storage.objects;
drop policy if exists gym_logos_update on storage.objects;
drop policy if exists gym_logos_delete on storage.objects;

create policy gym_buckets_select on storage.buckets for select to anon, authenticated
  using (id in ('avatars', 'gym-logos'));

create policy gym_objects_select on storage.objects for select to anon, authenticated
  using (bucket_id in ('avatars', 'gym-logos'));

create policy gym_avatars_insert on storage.objects for insert to authenticated
  with check (bucket_id = 'avatars' and split_part(name, '/', 1) = auth.uid()::text);
create policy gym_avatars_update on storage.objects for update to authenticated
  using (bucket_id = 'avatars' and split_part(name, '/', 1) = auth.uid()::text)
  with check (bucket_id = 'avatars' and split_part(name, '/', 1) = auth.uid()::text);
create policy gym_avatars_delete on storage.objects for delete to authenticated
  using (bucket_id = 'avatars' and split_part(name, '/', 1) = auth.uid()::text);

create policy gym_logos_insert on storage.objects for insert to authenticated
  with check (bucket_id = 'gym-logos' and public.is_gym_staff(public.try_uuid(split_part(name, '/', 1)), array['owner', 'admin', 'practitioner']));
create policy gym_logos_update on storage.objects for update to authenticated
  using (bucket_id = 'gym-logos' and public.is_gym_staff(public.try_uuid(split_part(name, '/', 1)), array['owner', 'admin', 'practitioner']))
  with check (bucket_id = 'gym-logos' and public.is_gym_staff(public.try_uuid(split_part(name, '/', 1)), array['owner', 'admin', 'practitioner']));
create policy gym_logos_delete on storage.objects for delete to authenticated
  using (bucket_id = 'gym-logos' and public.is_gym_staff(public.try_uuid(split_part(name, '/', 1)), array['owner', 'admin', 'practitioner']));

-- A hosted project authorises private channels through realtime.messages: a user
-- may listen on "user:<own id>" only. The local stand-in checks the same rule
-- itself and has no such table.
do $$
begin
  if to_regclass('realtime.messages') is not null then
    execute 'drop policy if exists gym_user_channel_read on realtime.messages';
    execute $p$create policy gym_user_channel_read on realtime.messages for select to authenticated
               using (realtime.topic() = 'user:' || auth.uid()::text)$p$;
  end if;
end
$$;
