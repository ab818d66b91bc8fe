import type { ComponentChildren } from 'preact';
import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import { AlertCircle, AlertTriangle, CheckCircle2, Info, X, XCircle } from 'lucide-preact';
import { classNames } from './classNames';
import { t } from '../state/i18n';

export type ToastVariant = 'success' | 'error' | 'warning' | 'info';
export interface ToastAction {
  label: string;
  onClick: () => void;
}
export interface ToastRecord {
  id: string;
  message: string;
  variant: ToastVariant;
  action?: ToastAction;
  durationMs?: number;
}

export interface ToastApi {
  success(message: string): void;
  error(message: string): void;
  warning(message: string): void;
  info(message: string): void;
  action(
    message: string,
    options: { label: string; onClick: () => void; variant?: ToastVariant; durationMs?: number },
  ): void;
  /** Removes every toast, the action toast included (the session ended). */
  clear(): void;
}

const ToastContext = createContext<ToastApi | null>(null);

let toastCounter = 0;
const DEFAULT_DURATION_MS = 4000;
const LEAVE_MS = 200;

/** Keeps the four newest present toasts and appends the new one. */
export function addToast(list: ToastRecord[], toast: Omit<ToastRecord, 'id'>): ToastRecord[] {
  toastCounter += 1;
  return [...list.slice(-4), { ...toast, id: `toast-${toastCounter}` }];
}

export function ToastProvider({ children }: { children?: ComponentChildren }) {
  const [toasts, setToasts] = useState<ToastRecord[]>([]);
  const push = useCallback((toast: Omit<ToastRecord, 'id'>) => setToasts((list) => addToast(list, toast)), []);
  const remove = useCallback((id: string) => setToasts((list) => list.filter((x) => x.id !== id)), []);
  const api = useMemo<ToastApi>(
    () => ({
      success: (message) => push({ message, variant: 'success' }),
      error: (message) => push({ message, variant: 'error' }),
      warning: (message) => push({ message, variant: 'warning' }),
      info: (message) => push({ message, variant: 'info' }),
      action: (message, { label, onClick, variant = 'info', durationMs }) =>
        push({ message, variant, action: { label, onClick }, durationMs }),
      clear: () => {
        setToasts([]);
        actionToastStore.dismiss();
      },
    }),
    [push],
  );
  // One stack: the action toast is drawn with the others, newest last.
  return (
    <ToastContext.Provider value={api}>
      {children}
      <div class="toast-stack" aria-live="polite">
        {toasts.map((toast) => (
          <ToastView key={toast.id} toast={toast} onRemove={remove} />
        ))}
        <ActionToastView />
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) throw new Error('useToast must be used within a ToastProvider');
  return api;
}

const ICONS = { success: CheckCircle2, error: XCircle, warning: AlertTriangle, info: Info };

function ToastView({ toast, onRemove }: { toast: ToastRecord; onRemove: (id: string) => void }) {
  const [shown, setShown] = useState(false);
  const [used, setUsed] = useState(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout>>();
  const hide = () => {
    clearTimeout(hideTimer.current);
    setShown(false);
    setTimeout(() => onRemove(toast.id), LEAVE_MS);
  };
  useEffect(() => {
    const frame = requestAnimationFrame(() => setShown(true));
    hideTimer.current = setTimeout(hide, toast.durationMs ?? DEFAULT_DURATION_MS);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(hideTimer.current);
    };
  }, []);
  const Icon = ICONS[toast.variant];
  return (
    <div role="status" class={classNames('toast', `toast-${toast.variant}`, shown && 'is-shown')}>
      <Icon size={18} aria-hidden="true" />
      <span class="toast-message">{toast.message}</span>
      {toast.action && (
        <button
          type="button"
          class="toast-action"
          disabled={used}
          onClick={() => {
            if (used) return;
            setUsed(true);
            toast.action!.onClick();
            hide();
          }}
        >
          {toast.action.label}
        </button>
      )}
      <button type="button" class="icon-button" aria-label={t('common.close')} onClick={hide}>
        <X size={16} />
      </button>
    </div>
  );
}

// ---- the single action toast ------------------------------------------------

export interface ActionToast {
  id: string;
  message: string;
  actionLabel: string;
  onAction: () => void;
}

let actionCounter = 0;
const actionToast = signal<ActionToast | null>(null);

export const actionToastStore = {
  get toast(): ActionToast | null {
    return actionToast.value;
  },
  signal: actionToast,
  show({ message, actionLabel, onAction }: Omit<ActionToast, 'id'>): void {
    actionCounter += 1;
    actionToast.value = { message, actionLabel, onAction, id: `action-toast-${actionCounter}` };
  },
  dismiss(id?: string): void {
    if (id === undefined || actionToast.value?.id === id) actionToast.value = null;
  },
  runAction(): void {
    const current = actionToast.value;
    actionToast.value = null;
    current?.onAction();
  },
};

const ACTION_TOAST_MS = 8000;

export function ActionToastView() {
  const toast = actionToast.value;
  useEffect(() => {
    if (!toast) return;
    const id = toast.id;
    const timer = setTimeout(() => actionToastStore.dismiss(id), ACTION_TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast?.id]);
  if (!toast) return null;
  return (
    <div class="action-toast" role="status">
      <CheckCircle2 size={18} aria-hidden="true" />
      <span class="toast-message">{toast.message}</span>
      <button type="button" class="toast-action underline" onClick={() => actionToastStore.runAction()}>
        {toast.actionLabel}
      </button>
      <button
        type="button"
        class="icon-button"
        aria-label={t('common.dismiss')}
        onClick={() => actionToastStore.dismiss(toast.id)}
      >
        <X size={16} />
      </button>
    </div>
  );
}

// ---- undo toast -------------------------------------------------------------

export const UNDO_TOAST_MS = 6000;

export interface UndoHandle {
  deletedAtMs: number;
  undo: () => Promise<boolean>;
}

export function undoToast({
  toast,
  message,
  undoLabel,
  expiredMessage,
  handle,
  now = Date.now(),
}: {
  toast: ToastApi;
  message: string;
  undoLabel: string;
  expiredMessage: string;
  handle: UndoHandle;
  now?: number;
}): void {
  const remaining = UNDO_TOAST_MS - (now - handle.deletedAtMs);
  if (remaining <= 0) {
    toast.info(message);
    return;
  }
  let pressed = false;
  toast.action(message, {
    label: undoLabel,
    durationMs: remaining,
    onClick: () => {
      if (pressed) return;
      pressed = true;
      handle.undo().then(
        (ok) => {
          if (!ok) toast.error(expiredMessage);
        },
        () => toast.error(expiredMessage),
      );
    },
  });
}

export { AlertCircle };
