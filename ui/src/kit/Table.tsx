import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { classNames } from './classNames';
import { Skeleton } from './Display';
import { nextSort, sortRows, type SortState } from './sort';

export interface Column<T> {
  key: string;
  header: ComponentChildren;
  render: (row: T) => ComponentChildren;
  sortable?: boolean;
  sortValue?: (row: T) => unknown;
  className?: string;
}

export interface TableProps<T> {
  columns: Column<T>[];
  data: T[];
  onRowClick?: (row: T) => void;
  keyExtractor: (row: T) => string;
  emptyMessage?: ComponentChildren;
  isLoading?: boolean;
}

const isSortable = <T,>(c: Column<T>) => c.sortable !== false && typeof c.sortValue === 'function';

// Longer lists render only the rows near the viewport (plus a margin), with
// spacer rows standing in for the rest, so that thousands of rows appear at
// once. The table still tells assistive technology the full count and each
// row's position; focus moves on with Tab as the page scrolls.
export const VIRTUAL_FROM = 200;
const OVERSCAN = 12;
const FIRST_WINDOW = 60;
const DEFAULT_ROW_PX = 44;

interface RowRange {
  start: number;
  end: number;
  rowPx: number;
}

function useVisibleRange(body: { current: HTMLTableSectionElement | null }, count: number, enabled: boolean): RowRange {
  const [range, setRange] = useState<RowRange>({
    start: 0,
    end: Math.min(count, FIRST_WINDOW),
    rowPx: DEFAULT_ROW_PX,
  });
  const rowPx = useRef(DEFAULT_ROW_PX);
  useLayoutEffect(() => {
    if (!enabled) return;
    const update = () => {
      const el = body.current;
      if (!el) return;
      // Rows are measured as rendered (their mean height) for the spacers.
      const shown = el.querySelectorAll('tr[aria-rowindex]');
      let total = 0;
      shown.forEach((tr) => (total += tr.getBoundingClientRect().height));
      if (total > 0) rowPx.current = total / shown.length;
      const top = el.getBoundingClientRect().top;
      const viewport = window.innerHeight || document.documentElement.clientHeight || 800;
      const start = Math.max(0, Math.min(count, Math.floor(-top / rowPx.current) - OVERSCAN));
      const end = Math.max(start, Math.min(count, Math.ceil((viewport - top) / rowPx.current) + OVERSCAN));
      const px = rowPx.current;
      setRange((r) => (r.start === start && r.end === end && r.rowPx === px ? r : { start, end, rowPx: px }));
    };
    update();
    window.addEventListener('scroll', update, true);
    window.addEventListener('resize', update);
    return () => {
      window.removeEventListener('scroll', update, true);
      window.removeEventListener('resize', update);
    };
  }, [body, count, enabled]);
  return enabled
    ? { start: Math.min(range.start, count), end: Math.min(range.end, count), rowPx: range.rowPx }
    : { start: 0, end: count, rowPx: range.rowPx };
}

export function Table<T>({ columns, data, onRowClick, keyExtractor, emptyMessage, isLoading = false }: TableProps<T>) {
  const [sort, setSort] = useState<SortState | null>(null);
  const rows = useMemo(() => {
    const col = sort && columns.find((c) => c.key === sort.key);
    return col && isSortable(col) ? sortRows(data, col.sortValue!, sort.direction) : data;
  }, [data, sort, columns]);
  const activate = (c: Column<T>) => isSortable(c) && setSort((s) => nextSort(s, c.key));
  const body = useRef<HTMLTableSectionElement>(null);
  const virtual = !isLoading && rows.length >= VIRTUAL_FROM;
  const range = useVisibleRange(body, rows.length, virtual);
  const spacer = (rowsHidden: number, key: string) =>
    rowsHidden > 0 && (
      <tr key={key} class="table-spacer" aria-hidden="true" style={{ height: `${rowsHidden * range.rowPx}px` }}>
        <td colSpan={columns.length} />
      </tr>
    );
  return (
    <div class="table-frame">
      <table class="table" aria-rowcount={virtual ? rows.length + 1 : undefined}>
        <thead>
          <tr aria-rowindex={virtual ? 1 : undefined}>
            {columns.map((c) => {
              const sortable = isSortable(c);
              const dir = sort?.key === c.key ? sort.direction : null;
              return (
                <th
                  key={c.key}
                  class={classNames(sortable && 'sortable', c.className)}
                  tabIndex={sortable ? 0 : undefined}
                  aria-sort={dir === 'asc' ? 'ascending' : dir === 'desc' ? 'descending' : undefined}
                  onClick={() => activate(c)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' || e.key === ' ') {
                      e.preventDefault();
                      activate(c);
                    }
                  }}
                >
                  {c.header}
                  {dir && (
                    <span class={classNames('sort-arrow', dir === 'desc' && 'is-desc')} aria-hidden="true">
                      ▲
                    </span>
                  )}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody ref={body}>
          {isLoading ? (
            Array.from({ length: 5 }, (_, i) => (
              <tr key={`skeleton-${i}`}>
                {columns.map((c) => (
                  <td key={c.key}>
                    <Skeleton />
                  </td>
                ))}
              </tr>
            ))
          ) : rows.length === 0 ? (
            <tr>
              <td colSpan={columns.length} class="table-empty">
                {emptyMessage}
              </td>
            </tr>
          ) : (
            [
              spacer(range.start, 'spacer-before'),
              ...rows.slice(range.start, range.end).map((row, i) => (
                <tr
                  key={keyExtractor(row)}
                  aria-rowindex={virtual ? range.start + i + 2 : undefined}
                  class={classNames(onRowClick && 'clickable')}
                  tabIndex={onRowClick ? 0 : undefined}
                  onClick={onRowClick ? () => onRowClick(row) : undefined}
                  onKeyDown={
                    onRowClick
                      ? (e) => {
                          if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
                            e.preventDefault();
                            onRowClick(row);
                          }
                        }
                      : undefined
                  }
                >
                  {columns.map((c) => (
                    <td key={c.key} class={c.className}>
                      {c.render(row)}
                    </td>
                  ))}
                </tr>
              )),
              spacer(rows.length - range.end, 'spacer-after'),
            ]
          )}
        </tbody>
      </table>
    </div>
  );
}
