// A desktop host for view tests: the core as a screen talks to it. Each
// command is recorded as "store|operation" with its arguments and answered
// from `answers` (a missing answer resolves to null). Install it before the
// screen's module is imported.
export type Answer = (args: Record<string, unknown>) => unknown;

export interface RecordingHost {
  calls: Array<{ op: string; args: Record<string, unknown> }>;
  answers: Record<string, Answer>;
  /** The arguments of every call of one "store|operation", in order. */
  callsOf(op: string): Record<string, unknown>[];
}

export function installRecordingHost(): RecordingHost {
  const host: RecordingHost = {
    calls: [],
    answers: {},
    callsOf: (op) => host.calls.filter((c) => c.op === op).map((c) => c.args),
  };
  window.__GYM_HOST__ = {
    windowLabel: 'main',
    transformCallback: () => 1,
    unregisterCallback: () => {},
    invoke: async (cmd: string, args: unknown) => {
      const op = cmd.replace(/^plugin:/, '');
      const a = (args ?? {}) as Record<string, unknown>;
      host.calls.push({ op, args: a });
      return host.answers[op] ? host.answers[op](a) : null;
    },
  };
  return host;
}
