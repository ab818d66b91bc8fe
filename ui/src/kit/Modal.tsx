import type { ComponentChildren } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { X } from 'lucide-preact';
import { Button } from './Button';
import { classNames } from './classNames';
import { useFocusTrap } from './focus';
import { t } from '../state/i18n';

function useEntered(): boolean {
  const [entered, setEntered] = useState(false);
  useEffect(() => {
    const id = requestAnimationFrame(() => setEntered(true));
    return () => cancelAnimationFrame(id);
  }, []);
  return entered;
}

export interface ModalProps {
  isOpen: boolean;
  onClose: () => void;
  title?: string;
  children?: ComponentChildren;
  footer?: ComponentChildren;
  size?: 'sm' | 'md' | 'lg';
  /**
   * Makes the body and footer one form: Enter in a field submits it through the
   * footer's `type="submit"` button (nothing happens while that button is disabled).
   * The browser's own validation is off; the dialog shows the app's messages.
   */
  onSubmit?: () => void;
}

export function Modal(props: ModalProps) {
  if (!props.isOpen) return null;
  return createPortal(<ModalPanel {...props} />, document.body);
}

function ModalPanel({ onClose, title, children, footer, size = 'md', onSubmit }: ModalProps) {
  const panel = useRef<HTMLDivElement>(null);
  const entered = useEntered();
  useFocusTrap(panel, true, onClose);
  useEffect(() => {
    document.body.style.overflow = 'hidden';
    return () => {
      document.body.style.overflow = '';
    };
  }, []);
  return (
    <div class={classNames('modal-layer', entered && 'is-entered')}>
      <div class="modal-backdrop" onClick={onClose} />
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        class={classNames('modal-panel', `modal-${size}`)}
      >
        {title && (
          <header class="modal-header">
            <h2>{title}</h2>
            <button type="button" class="icon-button" aria-label={t('common.close')} onClick={onClose}>
              <X size={18} />
            </button>
          </header>
        )}
        {onSubmit ? (
          <form
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              onSubmit();
            }}
          >
            <div class="modal-body">{children}</div>
            {footer && <footer class="modal-footer">{footer}</footer>}
          </form>
        ) : (
          <>
            <div class="modal-body">{children}</div>
            {footer && <footer class="modal-footer">{footer}</footer>}
          </>
        )}
      </div>
    </div>
  );
}

export interface ConfirmModalProps {
  isOpen: boolean;
  title?: string;
  message?: ComponentChildren;
  confirmLabel?: string;
  cancelLabel?: string;
  destructive?: boolean;
  loading?: boolean;
  onConfirm: () => void;
  onClose: () => void;
}

export function ConfirmModal({
  isOpen,
  title,
  message,
  confirmLabel,
  cancelLabel,
  destructive = true,
  loading = false,
  onConfirm,
  onClose,
}: ConfirmModalProps) {
  return (
    <Modal
      isOpen={isOpen}
      onClose={onClose}
      title={title}
      size="sm"
      footer={
        <>
          <Button variant="outline" disabled={loading} onClick={onClose}>
            {cancelLabel ?? t('common.cancel')}
          </Button>
          <Button variant={destructive ? 'danger' : 'primary'} loading={loading} onClick={onConfirm}>
            {confirmLabel ?? t('common.confirm')}
          </Button>
        </>
      }
    >
      <p class="text-secondary">{message}</p>
    </Modal>
  );
}

export interface SideDrawerProps {
  isOpen: boolean;
  onClose: () => void;
  title?: string;
  subtitle?: string;
  closeLabel?: string;
  children?: ComponentChildren;
}

export function SideDrawer(props: SideDrawerProps) {
  if (!props.isOpen) return null;
  return createPortal(<DrawerPanel {...props} />, document.body);
}

function DrawerPanel({ onClose, title, subtitle, closeLabel, children }: SideDrawerProps) {
  const panel = useRef<HTMLDivElement>(null);
  const entered = useEntered();
  useFocusTrap(panel, true, onClose);
  return (
    <div class={classNames('drawer-layer', entered && 'is-entered')}>
      <div class="drawer-backdrop" onClick={onClose} />
      <div ref={panel} role="dialog" aria-modal="true" aria-label={title} tabIndex={-1} class="drawer-panel">
        <header class="drawer-header">
          <div class="drawer-titles">
            <h2 class="truncate">{title}</h2>
            {subtitle && <p class="text-secondary text-sm">{subtitle}</p>}
          </div>
          <button type="button" class="icon-button" aria-label={closeLabel ?? t('common.close')} onClick={onClose}>
            <X size={18} />
          </button>
        </header>
        <div class="drawer-body">{children}</div>
      </div>
    </div>
  );
}
