// Focus handling shared by dialogs and drawers: a short list of recently
// focused elements, a stack of open panels (only the topmost handles Tab and
// Escape), the focus trap itself and focus restore on close.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { RefObject } from 'preact';

let mounted = 0;
const recent: HTMLElement[] = [];
const panels = new Set<HTMLElement>();

function onFocusIn(e: FocusEvent) {
  const el = e.target;
  if (!(el instanceof HTMLElement) || el === document.body) return;
  if (recent[recent.length - 1] === el) return;
  recent.push(el);
  if (recent.length > 5) recent.shift();
}

function retain() {
  if (mounted++ === 0) document.addEventListener('focusin', onFocusIn, true);
}
function release() {
  if (--mounted === 0) {
    document.removeEventListener('focusin', onFocusIn, true);
    recent.length = 0;
  }
}

/** True when the panel is attached and every other attached panel lies before it. */
export function isTopmostOverlay(panel: HTMLElement): boolean {
  if (!panel.isConnected) return false;
  for (const other of panels) {
    if (other === panel || !other.isConnected) continue;
    if (other.compareDocumentPosition(panel) & Node.DOCUMENT_POSITION_PRECEDING) return false;
  }
  return true;
}

const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex]';

export function focusableIn(panel: HTMLElement): HTMLElement[] {
  const laidOut = panel.getClientRects().length > 0;
  return Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => {
    if ((el as HTMLButtonElement).disabled) return false;
    if (el.getAttribute('tabindex') === '-1' || el.hasAttribute('hidden')) return false;
    if (el.closest('[hidden], [aria-hidden="true"]')) return false;
    if (laidOut && el.getClientRects().length === 0) return false;
    return true;
  });
}

function restoreTarget(panel: HTMLElement): HTMLElement | null {
  const ok = (el: Element | null): el is HTMLElement =>
    el instanceof HTMLElement && el.isConnected && el !== document.body && !panel.contains(el);
  if (ok(document.activeElement)) return document.activeElement;
  for (let i = recent.length - 1; i >= 0; i--) if (ok(recent[i])) return recent[i];
  return null;
}

/** Traps focus in the panel while open; Escape calls onClose on the topmost panel. */
export function useFocusTrap(panelRef: RefObject<HTMLElement>, isOpen: boolean, onClose: () => void): void {
  const onCloseRef = useLatest(onClose);
  useEffect(() => {
    retain();
    return release;
  }, []);
  // A layout effect: the key handler is in place by the time the panel can be
  // seen, so an Escape pressed right away is not lost.
  useLayoutEffect(() => {
    const panel = panelRef.current;
    if (!isOpen || !panel) return;
    const restore = restoreTarget(panel);
    panels.add(panel);
    if (!panel.contains(document.activeElement)) (focusableIn(panel)[0] ?? panel).focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !isTopmostOverlay(panel)) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        onCloseRef.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const items = focusableIn(panel);
      if (items.length === 0) {
        e.preventDefault();
        panel.focus();
        return;
      }
      const active = document.activeElement as HTMLElement | null;
      const first = items[0];
      const last = items[items.length - 1];
      const inside = active !== null && panel.contains(active);
      const index = active ? items.indexOf(active) : -1;
      if (!inside) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (e.shiftKey && (active === first || index === -1)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || index === -1)) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      panels.delete(panel);
      if (restore && restore.isConnected) restore.focus();
    };
  }, [isOpen, panelRef.current]);
}

function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
