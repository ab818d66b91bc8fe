// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { Table, VIRTUAL_FROM, type Column } from './Table';

interface Member {
  id: string;
  name: string;
  joined: number;
}

const columns: Column<Member>[] = [
  { key: 'name', header: 'Name', render: (m) => m.name, sortValue: (m) => m.name },
  { key: 'joined', header: 'Joined', render: (m) => String(m.joined), sortValue: (m) => m.joined },
];
const members = (n: number): Member[] =>
  Array.from({ length: n }, (_, i) => ({ id: `m${i}`, name: `Member ${String(i).padStart(4, '0')}`, joined: i }));

function mount(node: preact.ComponentChild) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  act(() => render(node, root));
  return root;
}
const bodyRows = (root: HTMLElement) => [...root.querySelectorAll<HTMLTableRowElement>('tbody tr:not(.table-spacer)')];

describe('Table with a long list', () => {
  it('renders only the rows near the viewport and tells the full count and positions', () => {
    const opened: string[] = [];
    const root = mount(
      <Table columns={columns} data={members(3000)} keyExtractor={(m) => m.id} onRowClick={(m) => opened.push(m.id)} />,
    );
    const rows = bodyRows(root);
    expect(rows.length).toBeGreaterThan(0);
    expect(rows.length).toBeLessThan(100);
    expect(root.querySelector('table')!.getAttribute('aria-rowcount')).toBe('3001');
    expect(rows[0].getAttribute('aria-rowindex')).toBe('2');
    expect(rows[0].textContent).toContain('Member 0000');
    const after = root.querySelector<HTMLTableRowElement>('tr.table-spacer')!;
    expect(after.getAttribute('aria-hidden')).toBe('true');
    expect(parseFloat(after.style.height)).toBeGreaterThan(0);

    // The rows keep their keyboard use.
    expect(rows[1].tabIndex).toBe(0);
    act(() => {
      rows[1].dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    expect(opened).toEqual(['m1']);

    // Sorting orders the whole list, not the rows on screen.
    act(() => root.querySelector<HTMLElement>('th.sortable')!.click());
    act(() => root.querySelector<HTMLElement>('th.sortable')!.click());
    expect(bodyRows(root)[0].textContent).toContain('Member 2999');
  });

  it('follows the scroll position', () => {
    const root = mount(<Table columns={columns} data={members(3000)} keyExtractor={(m) => m.id} />);
    const body = root.querySelector('tbody')!;
    // The table's body scrolled 1,000 rows of 44 px above the viewport.
    vi.spyOn(body, 'getBoundingClientRect').mockReturnValue({ top: -44000, height: 132000 } as DOMRect);
    act(() => {
      window.dispatchEvent(new Event('scroll'));
    });
    const rows = bodyRows(root);
    const first = Number(rows[0].getAttribute('aria-rowindex'));
    expect(first).toBeGreaterThan(900);
    expect(first).toBeLessThanOrEqual(1002);
    expect(rows.some((r) => r.textContent!.includes('Member 1000'))).toBe(true);
    const spacers = root.querySelectorAll('tr.table-spacer');
    expect(spacers.length).toBe(2);
  });

  it.each([
    ['a short list', VIRTUAL_FROM - 1],
    ['an empty list', 0],
  ])('renders %s whole, as before', (_name, n) => {
    const root = mount(<Table columns={columns} data={members(n)} keyExtractor={(m) => m.id} emptyMessage="None" />);
    expect(bodyRows(root).length).toBe(Math.max(n, 1));
    expect(root.querySelector('table')!.hasAttribute('aria-rowcount')).toBe(false);
    expect(root.querySelector('tr.table-spacer')).toBeNull();
  });
});
