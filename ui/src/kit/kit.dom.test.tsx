// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { useState } from 'preact/hooks';
import { Input } from './Input';
import { ConfirmModal, Modal } from './Modal';
import { Card } from './Display';
import { actionToastStore, ToastProvider, useToast, type ToastApi } from './Toast';

function mount(node: preact.ComponentChild) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  act(() => render(node, root));
  return root;
}

describe('Input', () => {
  it('derives ids and wires the error; clearing reports an ordinary empty change', () => {
    const changes: string[] = [];
    function Controlled() {
      const [v, setV] = useState('Ana');
      return (
        <Input
          label="Full name"
          clearLabel="Clear text"
          error="Required"
          value={v}
          onInput={(e) => {
            changes.push((e.currentTarget as HTMLInputElement).value);
            setV((e.currentTarget as HTMLInputElement).value);
          }}
        />
      );
    }
    const root = mount(<Controlled />);
    const input = root.querySelector('input')!;
    expect(input.id).toBe('full-name');
    expect(root.querySelector('[role="alert"]')!.id).toBe('full-name-error');
    expect(input.getAttribute('aria-describedby')).toBe('full-name-error');
    act(() => input.focus());
    const clear = root.querySelector<HTMLButtonElement>('button[aria-label="Clear text"]')!;
    expect(clear.tabIndex).toBe(-1);
    act(() => clear.click());
    expect(changes).toEqual(['']);
    expect(input.value).toBe('');
  });

  it.each([
    ['disabled', { disabled: true }],
    ['read-only', { readOnly: true }],
    ['number', { type: 'number' }],
  ])('never shows the clear button when %s', (_, props) => {
    const root = mount(<Input clearLabel="Clear text" value="5" {...props} />);
    act(() => root.querySelector('input')!.focus());
    expect(root.querySelector('button[aria-label="Clear text"]')).toBeNull();
  });
});

describe('overlays', () => {
  it('Escape closes only the confirmation opened above a dialog, and focus returns to the opener', () => {
    const closeDialog = vi.fn();
    const closeConfirm = vi.fn();
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    function Both({ confirm }: { confirm: boolean }) {
      return (
        <Modal isOpen onClose={closeDialog} title="Edit">
          <button>inside</button>
          <ConfirmModal isOpen={confirm} title="Sure?" onConfirm={() => {}} onClose={closeConfirm} />
        </Modal>
      );
    }
    const root = mount(<Both confirm={false} />);
    act(() => render(<Both confirm />, root));
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(closeConfirm).toHaveBeenCalledTimes(1);
    expect(closeDialog).not.toHaveBeenCalled();
    act(() => render(<Both confirm={false} />, root));
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(closeDialog).toHaveBeenCalledTimes(1);
    act(() => render(null, root));
    expect(document.activeElement).toBe(opener);
  });
});

describe('Card and toasts', () => {
  it('draws no header border without a body or footer', () => {
    const root = mount(<Card header="Title">{null}</Card>);
    expect(root.querySelector('.card-header-border')).toBeNull();
    expect(root.querySelectorAll('.card-section')).toHaveLength(1);
  });

  it('draws the action toast in the same stack as the others, and clear() empties it', () => {
    let api: ToastApi | null = null;
    function Grab() {
      api = useToast();
      return null;
    }
    const root = mount(
      <ToastProvider>
        <Grab />
      </ToastProvider>,
    );
    act(() => {
      api!.success('Saved');
      actionToastStore.show({ message: 'Payment registered', actionLabel: 'View', onAction: () => {} });
    });
    const stacks = root.querySelectorAll('.toast-stack');
    expect(stacks).toHaveLength(1);
    expect([...stacks[0].children].map((c) => c.querySelector('.toast-message')?.textContent)).toEqual([
      'Saved',
      'Payment registered',
    ]);
    act(() => api!.clear());
    expect(stacks[0].children).toHaveLength(0);
    expect(actionToastStore.toast).toBeNull();
  });

  it('useToast outside its provider throws', () => {
    function Orphan() {
      useToast();
      return null;
    }
    expect(() => mount(<Orphan />)).toThrow('useToast must be used within a ToastProvider');
  });
});
