import type { ComponentChildren, JSX, Ref } from 'preact';
import { createContext } from 'preact';
import { forwardRef } from 'preact/compat';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import { ChevronDown, X } from 'lucide-preact';
import { classNames } from './classNames';

const ClearLabelContext = createContext<string | undefined>(undefined);

export function ClearLabelProvider({ clearLabel, children }: { clearLabel: string; children?: ComponentChildren }) {
  return <ClearLabelContext.Provider value={clearLabel}>{children}</ClearLabelContext.Provider>;
}

/** The field id: `id`, else the label in lower case with white-space runs as "-". */
export function fieldId(id: string | undefined, label: string | undefined): string | undefined {
  if (id) return id;
  return label ? label.toLowerCase().replace(/\s+/g, '-') : undefined;
}

const CLEARABLE_TYPES = new Set(['text', 'search', 'email', 'tel', 'url']);

export type InputProps = Omit<JSX.HTMLAttributes<HTMLInputElement>, 'icon' | 'ref'> & {
  label?: string;
  error?: string;
  icon?: ComponentChildren;
  rightElement?: ComponentChildren;
  clearLabel?: string;
  clearable?: boolean;
  className?: string;
  value?: string | number;
  type?: string;
  disabled?: boolean;
  readOnly?: boolean;
};

function Field({
  id,
  label,
  error,
  children,
}: {
  id?: string;
  label?: string;
  error?: string;
  children: ComponentChildren;
}) {
  return (
    <div class="field">
      {label && (
        <label class="field-label" for={id}>
          {label}
        </label>
      )}
      {children}
      {error && (
        <p class="field-error" role="alert" id={id ? `${id}-error` : undefined}>
          {error}
        </p>
      )}
    </div>
  );
}

function setRef<T>(ref: Ref<T> | undefined, value: T | null) {
  if (typeof ref === 'function') ref(value);
  else if (ref) ref.current = value;
}

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  {
    label,
    error,
    icon,
    rightElement,
    clearLabel,
    clearable = true,
    className,
    id,
    disabled,
    readOnly,
    type,
    onInput,
    onFocus,
    onBlur,
    onMouseEnter,
    onMouseLeave,
    ...rest
  },
  ref,
) {
  const inherited = useContext(ClearLabelContext);
  const label2 = clearLabel ?? inherited;
  const inputId = fieldId(id as string | undefined, label);
  const el = useRef<HTMLInputElement | null>(null);
  const [seen, setSeen] = useState('');
  const [focused, setFocused] = useState(false);
  const [hovered, setHovered] = useState(false);
  const eligible = Boolean(label2) && clearable && (type === undefined || CLEARABLE_TYPES.has(type));
  const controlled = rest.value !== undefined;
  const hasValue = controlled ? String(rest.value) !== '' : seen !== '';
  const showClear = eligible && hasValue && !disabled && !readOnly && (focused || hovered);
  const reread = () => setSeen(el.current?.value ?? '');

  useEffect(() => {
    const form = el.current?.form;
    if (!form) return;
    const onReset = () => setTimeout(reread, 0);
    form.addEventListener('reset', onReset);
    return () => form.removeEventListener('reset', onReset);
  }, []);

  const clear = () => {
    const input = el.current;
    if (!input) return;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set;
    setter?.call(input, '');
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };

  const right = rightElement !== undefined;
  const padRight = right && eligible ? 'pr-16' : right ? 'pr-10' : eligible ? 'pr-9' : '';
  return (
    <Field id={inputId} label={label} error={error}>
      <div
        class="input-wrap"
        onMouseEnter={(e) => {
          reread();
          setHovered(true);
          onMouseEnter?.(e as never);
        }}
        onMouseLeave={(e) => {
          setHovered(false);
          onMouseLeave?.(e as never);
        }}
      >
        {icon && <span class="input-icon">{icon}</span>}
        <input
          {...rest}
          ref={(node) => {
            el.current = node;
            setRef(ref, node);
          }}
          id={inputId}
          type={type}
          disabled={disabled}
          readOnly={readOnly}
          aria-invalid={error ? 'true' : undefined}
          aria-describedby={error && inputId ? `${inputId}-error` : undefined}
          class={classNames(
            'input',
            icon && 'pl-10',
            padRight,
            eligible && 'no-search-cancel',
            error && 'has-error',
            className,
          )}
          onInput={(e) => {
            setSeen((e.currentTarget as HTMLInputElement).value);
            onInput?.(e);
          }}
          onFocus={(e) => {
            reread();
            setFocused(true);
            onFocus?.(e);
          }}
          onBlur={(e) => {
            setFocused(false);
            onBlur?.(e);
          }}
        />
        {showClear && (
          <button
            type="button"
            tabIndex={-1}
            class="input-clear"
            style={{ right: right ? '2.25rem' : '0.625rem' }}
            aria-label={label2}
            onMouseDown={(e) => e.preventDefault()}
            onClick={clear}
          >
            <X size={16} />
          </button>
        )}
        {right && <span class="input-right">{rightElement}</span>}
      </div>
    </Field>
  );
});

export type SelectProps = Omit<JSX.HTMLAttributes<HTMLSelectElement>, 'ref'> & {
  options: Array<{ value: string; label: string }>;
  label?: string;
  error?: string;
  placeholder?: string;
  className?: string;
  value?: string;
};

export const Select = forwardRef<HTMLSelectElement, SelectProps>(function Select(
  { options, label, error, placeholder, className, id, ...rest },
  ref,
) {
  const selectId = fieldId(id as string | undefined, label);
  return (
    <Field id={selectId} label={label} error={error}>
      <div class="input-wrap">
        <select
          {...rest}
          ref={ref}
          id={selectId}
          aria-invalid={error ? 'true' : undefined}
          aria-describedby={error && selectId ? `${selectId}-error` : undefined}
          class={classNames('input select', error && 'has-error', className)}
        >
          {placeholder !== undefined && (
            <option value="" disabled>
              {placeholder}
            </option>
          )}
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
        <ChevronDown size={16} class="select-chevron" aria-hidden="true" />
      </div>
    </Field>
  );
});

export type TextareaProps = Omit<JSX.HTMLAttributes<HTMLTextAreaElement>, 'ref'> & {
  label?: string;
  error?: string;
  rows?: number;
  className?: string;
};

export const Textarea = forwardRef<HTMLTextAreaElement, TextareaProps>(function Textarea(
  { label, error, rows = 3, className, id, ...rest },
  ref,
) {
  const areaId = fieldId(id as string | undefined, label);
  return (
    <Field id={areaId} label={label} error={error}>
      <textarea
        {...rest}
        ref={ref}
        id={areaId}
        rows={rows}
        aria-invalid={error ? 'true' : undefined}
        aria-describedby={error && areaId ? `${areaId}-error` : undefined}
        class={classNames('input textarea', error && 'has-error', className)}
      />
    </Field>
  );
});
