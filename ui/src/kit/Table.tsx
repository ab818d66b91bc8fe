import type { ComponentChildren } from 'preact';
import { useMemo, useState } from 'preact/hooks';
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

export function Table<T>({ columns, data, onRowClick, keyExtractor, emptyMessage, isLoading = false }: TableProps<T>) {
  const [sort, setSort] = useState<SortState | null>(null);
  const rows = useMemo(() => {
    const col = sort && columns.find((c) => c.key === sort.key);
    return col && isSortable(col) ? sortRows(data, col.sortValue!, sort.direction) : data;
  }, [data, sort, columns]);
  const activate = (c: Column<T>) => isSortable(c) && setSort((s) => nextSort(s, c.key));
  return (
    <div class="table-frame">
      <table class="table">
        <thead>
          <tr>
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
        <tbody>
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
            rows.map((row) => (
              <tr
                key={keyExtractor(row)}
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
            ))
          )}
        </tbody>
      </table>
    </div>
  );
}
