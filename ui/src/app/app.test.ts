import { describe, expect, it } from 'vitest';
import { pathAllowed } from './roles';
import type { RoleView } from '../state/types';

const practitioner = {
  access: { all: false, prefixes: ['/agenda', '/patients', '/availability', '/settings'] },
} as RoleView;

describe('path guard over the published access list', () => {
  it.each([
    ['/agenda', true],
    ['/agenda/week', true],
    ['/settings', true],
    ['/agendax', false],
    ['/clients', false],
    ['/', false],
  ])('practitioner %s -> %s', (path, allowed) => {
    expect(pathAllowed(practitioner, path)).toBe(allowed);
  });

  it('lets an owner open every path', () => {
    expect(pathAllowed({ access: { all: true, prefixes: [] } } as unknown as RoleView, '/availability')).toBe(true);
  });
});
