// The core's settings rules ("plugin:settings|<op>").
import { invoke } from '../../bridge';
import type { StaffRow } from '../../state/types';

export interface GymView {
  currencyLabel: string;
  timezone: string;
  timeZones: string[];
}

export const settingsRules = {
  legalUrl: (path: 'privacy' | 'terms') => invoke<string>('plugin:settings|legalUrl', { path }),
  gymView: (currency: string, timezone: string) => invoke<GymView>('plugin:settings|gymView', { currency, timezone }),
  planCurrencyChange: (current: string, chosen: string) =>
    invoke<{ kind: 'unchanged' | 'confirm'; from: string; to: string }>('plugin:settings|planCurrencyChange', {
      current,
      chosen,
    }),
  transferCandidates: (staff: StaffRow[], profileId: string) =>
    invoke<Array<{ id: string; label: string }>>('plugin:settings|transferCandidates', { staff, profileId }),
  confirmMatches: (kind: 'delete' | 'transfer', typed: string, gymName = '') =>
    invoke<boolean>('plugin:settings|confirmMatches', { kind, typed, gymName }),
};
