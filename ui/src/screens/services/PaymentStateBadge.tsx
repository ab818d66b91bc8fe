import { Badge, type BadgeVariant } from '../../kit';
import { t } from '../../state/i18n';
import type { PaymentState } from '../../state/servicesTypes';

const VARIANT: Record<Exclude<PaymentState, 'cancelled'>, BadgeVariant> = {
  paid: 'success',
  covered_by_pack: 'success',
  pack_available: 'neutral',
  unpaid: 'warning',
};

export function PaymentStateBadge({ state }: { state: PaymentState | null }) {
  if (!state || state === 'cancelled') return null;
  return (
    <Badge variant={VARIANT[state]} className="payment-badge">
      {t(`services.payment.${state}`)}
    </Badge>
  );
}
