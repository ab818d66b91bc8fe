import type { ComponentChildren, JSX } from 'preact';
import { classNames } from './classNames';
import { t } from '../state/i18n';

export type ButtonVariant = 'primary' | 'secondary' | 'outline' | 'danger' | 'dangerGhost' | 'ghost';

export type ButtonProps = Omit<JSX.HTMLAttributes<HTMLButtonElement>, 'icon' | 'size'> & {
  variant?: ButtonVariant;
  size?: 'sm' | 'md' | 'lg';
  loading?: boolean;
  disabled?: boolean;
  icon?: ComponentChildren;
  children?: ComponentChildren;
  className?: string;
  type?: 'button' | 'submit' | 'reset';
};

export function Button({
  variant = 'primary',
  size = 'md',
  loading = false,
  disabled,
  icon,
  children,
  className,
  type = 'button',
  ...rest
}: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      disabled={disabled || loading}
      aria-busy={loading}
      class={classNames('btn', `btn-${variant}`, `btn-${size}`, className)}
    >
      {loading ? <span class="btn-spinner" aria-hidden="true" /> : icon}
      {children}
    </button>
  );
}

export function Spinner({ size = 'md', className }: { size?: 'sm' | 'md' | 'lg'; className?: string }) {
  return (
    <span role="status" aria-label={t('common.loading')} class={classNames('spinner', `spinner-${size}`, className)} />
  );
}

export function FullScreenLoading() {
  return (
    <div class="full-screen-loading">
      <Spinner />
    </div>
  );
}

export function PageLoading() {
  return (
    <div class="page-loading">
      <Spinner />
    </div>
  );
}
