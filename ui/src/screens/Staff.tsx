// The staff roster: the people who work in the gym with their roles, counts
// and the one action each row allows, the open e-mail invitations and the
// invitation dialog. The core builds the roster (owner first), the sort keys
// and the actions; this screen renders them.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { UserPlus, Users, X } from 'lucide-preact';
import { Badge, Button, Card, ConfirmModal, EmptyState, Modal, StatusChip, Table, UserAvatar } from '../kit';
import type { BadgeVariant, Column, Status } from '../kit';
import { callStore, gymState, staffState } from '../state/stores';
import { t } from '../state/i18n';
import type { InviteRole, StaffRow } from '../state/types';
import { InviteByEmailForm, PendingInvitesPanel } from './GymInvites';

const STAFF_INVITE_ROLES: InviteRole[] = ['admin', 'trainer', 'practitioner'];
const ROLE_VARIANT: Record<string, BadgeVariant> = {
  owner: 'danger',
  admin: 'warning',
  trainer: 'success',
  practitioner: 'success',
  client: 'neutral',
};

type Confirming = { kind: 'cancel' | 'remove'; row: StaffRow };

export function Staff() {
  const gym = gymState.value?.gym;
  const state = staffState.value;
  const [booted, setBooted] = useState(false);
  const [inviting, setInviting] = useState(false);
  const [confirming, setConfirming] = useState<Confirming | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!gym?.id) return;
    setBooted(false);
    callStore('staffStore', 'loadStaff', { gymId: gym.id })
      .catch(() => undefined)
      .finally(() => setBooted(true));
    void callStore('inviteStore', 'loadInvites', { gymId: gym.id });
  }, [gym?.id]);

  if (!gym) return null;

  const confirm = async () => {
    if (!confirming) return;
    const { kind, row } = confirming;
    setBusy(true);
    try {
      if (kind === 'cancel' && row.actions.cancelInvite)
        await callStore('staffStore', 'cancelInvite', {
          gymId: gym.id,
          profileId: row.profile.id,
          role: row.actions.cancelInvite.role,
        });
      else if (kind === 'remove' && row.actions.remove)
        await callStore('staffStore', 'removeStaff', { membershipId: row.actions.remove.membershipId });
      setConfirming(null);
    } catch {
      // The dialog stays open; the store keeps what went wrong.
    } finally {
      setBusy(false);
    }
  };

  const columns: Column<StaffRow>[] = [
    {
      key: 'name',
      header: t('staff.columns.name'),
      sortValue: (r) => r.nameSortKey,
      render: (r) => (
        <div class="row gap-2">
          <UserAvatar profile={r.profile} size="sm" />
          <div>
            <div>{r.displayName}</div>
            <div class="text-secondary text-sm">{r.profile.email}</div>
          </div>
        </div>
      ),
    },
    {
      key: 'roles',
      header: t('staff.columns.roles'),
      sortValue: (r) => r.rolesSortKey,
      render: (r) => (
        <div class="row gap-1 wrap" data-testid="staff-roles">
          {r.memberships.map((m) => (
            <span key={m.id} class="row gap-1">
              <Badge variant={ROLE_VARIANT[m.role] ?? 'neutral'}>{t(`roles.${m.role}`)}</Badge>
              {m.status !== 'active' && <StatusChip status={m.status as Status} />}
            </span>
          ))}
        </div>
      ),
    },
    {
      key: 'clients',
      header: t('staff.columns.clientsCount'),
      sortValue: (r) => r.assignedClientsCount,
      render: (r) => r.assignedClientsCount,
    },
    {
      key: 'classes',
      header: t('staff.columns.weeklyClasses'),
      sortValue: (r) => r.weeklyClassesCount,
      render: (r) => r.weeklyClassesCount,
    },
    {
      key: 'actions',
      header: t('staff.columns.actions'),
      render: (r) =>
        r.actions.cancelInvite ? (
          <Button
            size="sm"
            variant="ghost"
            icon={<X size={14} />}
            onClick={() => setConfirming({ kind: 'cancel', row: r })}
            data-testid="staff-cancel-invite"
          >
            {t('staff.actions.cancelInvite')}
          </Button>
        ) : r.actions.remove ? (
          <Button
            size="sm"
            variant="ghost"
            onClick={() => setConfirming({ kind: 'remove', row: r })}
            data-testid="staff-remove"
          >
            {t('staff.actions.remove')}
          </Button>
        ) : r.isOwner ? (
          <span class="text-muted">{t('staff.actions.owner')}</span>
        ) : null,
    },
  ];

  const roster = state?.roster ?? [];
  const loading = !booted || !!state?.loading;

  return (
    <section class="page" data-testid="staff-screen">
      <header class="page-header row between">
        <div>
          <h1 class="page-title">{t('staff.title')}</h1>
          <p class="text-secondary">{t('staff.subtitle')}</p>
        </div>
        <Button icon={<UserPlus size={16} />} onClick={() => setInviting(true)} data-testid="staff-invite">
          {t('staff.inviteCta')}
        </Button>
      </header>

      {state?.error && (
        <div class="banner banner-danger" role="alert">
          {state.error}
        </div>
      )}

      <PendingInvitesPanel gymId={gym.id} roles={STAFF_INVITE_ROLES} />

      {!loading && roster.length === 0 ? (
        <Card>
          <EmptyState
            icon={Users as unknown as ComponentType<{ size?: number; class?: string }>}
            title={t('staff.empty.title')}
            description={t('staff.empty.description')}
            action={{ label: t('staff.inviteCta'), onClick: () => setInviting(true) }}
          />
        </Card>
      ) : (
        <Table
          columns={columns}
          data={roster}
          keyExtractor={(r) => r.profile.id}
          isLoading={loading}
          emptyMessage={t('staff.empty.title')}
        />
      )}

      <Modal isOpen={inviting} onClose={() => setInviting(false)} title={t('staff.invite.title')}>
        {inviting && <InviteByEmailForm gymId={gym.id} roles={STAFF_INVITE_ROLES} />}
      </Modal>

      <ConfirmModal
        isOpen={!!confirming}
        title={t(confirming?.kind === 'remove' ? 'staff.confirm.removeTitle' : 'staff.confirm.cancelInviteTitle')}
        message={
          confirming
            ? t(confirming.kind === 'remove' ? 'staff.confirm.removeMessage' : 'staff.confirm.cancelInviteMessage', {
                name: confirming.row.displayName,
              })
            : ''
        }
        confirmLabel={t('common.confirm')}
        loading={busy}
        onConfirm={() => void confirm()}
        onClose={() => setConfirming(null)}
      />
    </section>
  );
}
