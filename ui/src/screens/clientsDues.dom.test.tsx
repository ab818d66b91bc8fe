// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';

// The dialog's module follows the stores on import: a host that answers nothing.
window.__GYM_HOST__ = {
  windowLabel: 'main',
  transformCallback: () => 1,
  unregisterCallback: () => {},
  invoke: async () => null,
};
const { RegisterDuesPaymentModal } = await import('./ClientsDues');

describe('RegisterDuesPaymentModal', () => {
  it("shows the core's texts and first values and sends the amount as typed", async () => {
    const submit = vi.fn(async () => {});
    const root = document.createElement('div');
    document.body.appendChild(root);
    act(() =>
      render(
        <RegisterDuesPaymentModal
          isOpen
          onClose={() => {}}
          onSubmit={submit}
          form={{
            amountInput: '33.5',
            amountFieldLabel: 'Monto (EUR)',
            periodStart: '2024-02-10',
            periodStartLabel: '10/2/2024',
          }}
          categories={[
            { id: 'x', label: 'Cuota' },
            { id: 'm', label: 'Membresía' },
          ]}
          defaultCategoryId="m"
          today="2024-03-20"
        />,
        root,
      ),
    );
    const text = document.body.textContent ?? '';
    expect(text).toContain('Monto (EUR)');
    expect(text).toContain('Membresía');
    const amount = document.querySelector<HTMLInputElement>('[data-testid="dues-amount"]')!;
    expect(amount.value).toBe('33.5');
    expect(document.querySelector<HTMLInputElement>('[data-testid="dues-paid-on"]')!.value).toBe('2024-03-20');
    expect(document.querySelector<HTMLSelectElement>('select')!.value).toBe('m');

    act(() => {
      amount.value = '40,5 €';
      amount.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => document.querySelector<HTMLButtonElement>('[data-testid="dues-register-confirm"]')!.click());
    expect(submit).toHaveBeenCalledWith({ categoryId: 'm', amount: '40,5', transactionDate: '2024-03-20' });
  });
});
