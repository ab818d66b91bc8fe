// A password field whose text can be shown and hidden again.
import { useState } from 'preact/hooks';
import { Eye, EyeOff } from 'lucide-preact';
import { Input, type InputProps } from './Input';

export type PasswordInputProps = Omit<InputProps, 'type' | 'rightElement'> & {
  showPasswordLabel: string;
  hidePasswordLabel: string;
};

export function PasswordInput({ showPasswordLabel, hidePasswordLabel, ...rest }: PasswordInputProps) {
  const [revealed, setRevealed] = useState(false);
  return (
    <Input
      {...rest}
      type={revealed ? 'text' : 'password'}
      clearable={false}
      rightElement={
        <button
          type="button"
          class="input-icon-button"
          aria-label={revealed ? hidePasswordLabel : showPasswordLabel}
          onClick={() => setRevealed((r) => !r)}
        >
          {revealed ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
        </button>
      }
    />
  );
}
