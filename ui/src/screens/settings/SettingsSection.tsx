// A section of the settings page (a region named by its heading, marked with
// its id) and the switch row the sections use.
import type { ComponentChildren } from 'preact';
import {
  AlertTriangle,
  ArrowLeftRight,
  Bell,
  FileText,
  Globe,
  Info,
  Keyboard,
  Lock,
  Palette,
  RefreshCw,
  User,
} from 'lucide-preact';
import { classNames } from '../../kit';

const ICONS: Record<string, typeof User> = {
  profile: User,
  security: Lock,
  notifications: Bell,
  language: Globe,
  appearance: Palette,
  shortcuts: Keyboard,
  sync: RefreshCw,
  legal: FileText,
  about: Info,
  transfer: ArrowLeftRight,
  danger: AlertTriangle,
};

export function SettingsSection({
  id,
  title,
  icon,
  tone = 'default',
  description,
  action,
  children,
}: {
  id: string;
  title: string;
  icon?: ComponentChildren;
  tone?: 'default' | 'danger';
  description?: ComponentChildren;
  action?: ComponentChildren;
  children?: ComponentChildren;
}) {
  const Icon = ICONS[id];
  const headingId = `settings-${id}-title`;
  return (
    <section
      class={classNames('card settings-card settings-section', tone === 'danger' && 'is-danger')}
      aria-labelledby={headingId}
      data-settings-section={id}
    >
      <div class="card-section card-header-border settings-section-head">
        <span class="settings-section-icon" aria-hidden="true">
          {icon ?? (Icon ? <Icon size={18} /> : null)}
        </span>
        <div class="stack gap-1 settings-section-titles">
          <h2 id={headingId} class="section-title">
            {title}
          </h2>
          {description && <p class="text-sm text-secondary">{description}</p>}
        </div>
        {action}
      </div>
      <div class="card-section stack gap-3">{children}</div>
    </section>
  );
}

export function SettingsToggle({
  label,
  description,
  checked,
  onChange,
  disabled = false,
  testId,
}: {
  label: string;
  description?: string;
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  testId?: string;
}) {
  return (
    <div class="settings-toggle">
      <div class="stack gap-1">
        <span class="font-medium">{label}</span>
        {description && <span class="text-sm text-secondary">{description}</span>}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        disabled={disabled}
        data-testid={testId}
        class={classNames('switch', checked && 'is-on')}
        onClick={() => onChange(!checked)}
      >
        <span class="switch-knob" aria-hidden="true" />
      </button>
    </div>
  );
}
