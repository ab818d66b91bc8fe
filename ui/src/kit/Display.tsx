import type { ComponentChildren, ComponentType } from 'preact';
import { classNames } from './classNames';
import { Button } from './Button';
import { t } from '../state/i18n';

export type BadgeVariant = 'success' | 'warning' | 'danger' | 'neutral';

export function Badge({
  variant = 'neutral',
  children,
  className,
}: {
  variant?: BadgeVariant;
  children?: ComponentChildren;
  className?: string;
}) {
  return <span class={classNames('badge', `badge-${variant}`, className)}>{children}</span>;
}

export interface CardProps {
  children?: ComponentChildren;
  className?: string;
  header?: ComponentChildren;
  footer?: ComponentChildren;
  onClick?: () => void;
}

export function Card({ children, className, header, footer, onClick }: CardProps) {
  const hasBody = children !== false && children !== null && children !== undefined;
  const content = (
    <>
      {header && <div class={classNames('card-section', (hasBody || footer) && 'card-header-border')}>{header}</div>}
      {hasBody && <div class="card-section">{children}</div>}
      {footer && <div class="card-section card-footer">{footer}</div>}
    </>
  );
  if (onClick)
    return (
      <button type="button" class={classNames('card card-clickable', className)} onClick={onClick}>
        {content}
      </button>
    );
  return <div class={classNames('card', className)}>{content}</div>;
}

interface Action {
  label: string;
  onClick: () => void;
}

export function EmptyState({
  icon: Icon,
  title,
  description,
  action,
  secondaryAction,
  className,
}: {
  icon: ComponentType<{ size?: number; class?: string }>;
  title?: ComponentChildren;
  description?: ComponentChildren;
  action?: Action;
  secondaryAction?: Action;
  className?: string;
}) {
  return (
    <div class={classNames('empty-state', className)}>
      <Icon size={48} class="text-muted" />
      {title && <h3>{title}</h3>}
      {description && <p class="text-secondary">{description}</p>}
      {(action || secondaryAction) && (
        <div class="row gap-2">
          {action && (
            <Button size="sm" onClick={action.onClick}>
              {action.label}
            </Button>
          )}
          {secondaryAction && (
            <Button size="sm" variant="outline" onClick={secondaryAction.onClick}>
              {secondaryAction.label}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}

export type Status = 'active' | 'pending' | 'inactive' | 'upToDate' | 'dueToday' | 'overdue' | 'paused' | 'noPlan';
const STATUS_VARIANT: Record<Status, BadgeVariant> = {
  active: 'success',
  pending: 'warning',
  inactive: 'neutral',
  upToDate: 'success',
  dueToday: 'warning',
  overdue: 'danger',
  paused: 'neutral',
  noPlan: 'neutral',
};

export function StatusChip({ status, owedLabel }: { status: Status; owedLabel?: string }) {
  const text =
    status === 'overdue' && owedLabel ? t('status.overdueWithAmount', { amount: owedLabel }) : t(`status.${status}`);
  return <Badge variant={STATUS_VARIANT[status]}>{text}</Badge>;
}

export function UserAvatar({
  profile,
  size = 'md',
}: {
  profile: { fullName?: string | null; email?: string | null; avatarUrl?: string | null };
  size?: 'sm' | 'md' | 'lg';
}) {
  const name = (profile.fullName ?? '').trim() || profile.email || '';
  if (profile.avatarUrl)
    return <img class={classNames('avatar', `avatar-${size}`)} src={profile.avatarUrl} alt={name} />;
  return (
    <span class={classNames('avatar avatar-initial', `avatar-${size}`)} role="img" aria-label={name}>
      {name.charAt(0).toUpperCase()}
    </span>
  );
}

export function Skeleton({
  variant = 'text',
  count = 1,
  className,
}: {
  variant?: 'text' | 'card' | 'table-row' | 'avatar' | 'button';
  count?: number;
  className?: string;
}) {
  return (
    <>
      {Array.from({ length: count }, (_, i) => (
        <div key={i} aria-hidden="true" class={classNames('skeleton', `skeleton-${variant}`, className)} />
      ))}
    </>
  );
}
