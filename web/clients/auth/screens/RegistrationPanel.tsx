// The registration panel: the new account's form, then the e-mail verification by a six-digit code,
// then the note that the account can sign in. Its step comes from the controller.
//
// Sending a code starts a 60-second wait before the next send, counted in whole seconds (rounded
// up) by a one-second interval.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { StarBorderButton } from "../../ui/StarBorderButton";
import type { SignInController, SignInSnapshot } from "../sign-in-controller";
import { Field, SECONDARY_BUTTON, emptyField } from "./parts";
import { REGISTRATION_TEXTS, codeTarget } from "./texts";

export const RESEND_WAIT_MS = 60_000;
const TICK_MS = 1000;
const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export interface RegistrationPanelProps {
  readonly controller: SignInController;
  readonly snapshot: SignInSnapshot;
  /** The address to verify when the panel opens in its verification step. */
  readonly initialEmail: string;
  readonly onBack: () => void;
}

/** Seconds left, rounded up, until another code may be sent; 0 when one may be sent now. */
function useResendWait(): { readonly secondsLeft: number; readonly start: () => void } {
  const [sentAt, setSentAt] = useState<number | null>(null);
  const [now, setNow] = useState(0);
  useEffect(() => {
    if (sentAt === null) {
      return undefined;
    }
    const timer = setInterval(() => {
      const time = Date.now();
      if (time - sentAt >= RESEND_WAIT_MS) {
        setSentAt(null);
      } else {
        setNow(time);
      }
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [sentAt]);
  const start = () => {
    const time = Date.now();
    setSentAt(time);
    setNow(time);
  };
  const secondsLeft =
    sentAt === null ? 0 : Math.max(0, Math.ceil((RESEND_WAIT_MS - (now - sentAt)) / TICK_MS));
  return { secondsLeft, start };
}

function RegistrationForm({
  controller,
  locked,
  onEmail,
}: {
  readonly controller: SignInController;
  readonly locked: boolean;
  readonly onEmail: (email: string) => void;
}) {
  const name = useRef<HTMLInputElement>(null);
  const email = useRef<HTMLInputElement>(null);
  const password = useRef<HTMLInputElement>(null);
  const confirm = useRef<HTMLInputElement>(null);
  const [message, setMessage] = useState<string | null>(null);

  useEffect(() => {
    const fields = [password.current, confirm.current];
    return () => fields.forEach(emptyField);
  }, []);

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const chosen = password.current?.value ?? "";
    const repeated = confirm.current?.value ?? "";
    emptyField(password.current);
    emptyField(confirm.current);
    if (chosen !== repeated) {
      setMessage(REGISTRATION_TEXTS.mismatch);
      return;
    }
    setMessage(null);
    const address = (email.current?.value ?? "").trim();
    onEmail(address);
    void controller.signUp({
      name: (name.current?.value ?? "").trim(),
      email: address,
      password: chosen,
    });
  };

  const toVerification = () => {
    const address = (email.current?.value ?? "").trim();
    if (!EMAIL_SHAPE.test(address)) {
      setMessage(REGISTRATION_TEXTS.invalidEmail);
      return;
    }
    setMessage(null);
    onEmail(address);
    controller.beginVerification();
  };

  return (
    <>
      <p className="mt-2 text-sm text-[#201f25]/75">{REGISTRATION_TEXTS.hint}</p>
      <form className="mt-5 flex flex-col gap-4" onSubmit={submit}>
        <Field
          ref={name}
          label={REGISTRATION_TEXTS.nameLabel}
          name="name"
          type="text"
          maxLength={128}
          placeholder={REGISTRATION_TEXTS.namePlaceholder}
          required
          disabled={locked}
        />
        <Field
          ref={email}
          label={REGISTRATION_TEXTS.emailLabel}
          name="email"
          type="email"
          maxLength={320}
          placeholder={REGISTRATION_TEXTS.emailPlaceholder}
          required
          disabled={locked}
        />
        <Field
          ref={password}
          label={REGISTRATION_TEXTS.passwordLabel}
          name="password"
          type="password"
          minLength={8}
          maxLength={128}
          placeholder={REGISTRATION_TEXTS.passwordPlaceholder}
          required
          disabled={locked}
        />
        <Field
          ref={confirm}
          label={REGISTRATION_TEXTS.confirmLabel}
          name="confirm"
          type="password"
          minLength={8}
          maxLength={128}
          placeholder={REGISTRATION_TEXTS.confirmPlaceholder}
          required
          disabled={locked}
        />
        {message !== null ? (
          <p role="alert" className="text-sm text-[#b83e20]">
            {message}
          </p>
        ) : null}
        <StarBorderButton type="submit" disabled={locked} className="w-full">
          {REGISTRATION_TEXTS.submit}
        </StarBorderButton>
      </form>
      <button
        type="button"
        className={`${SECONDARY_BUTTON} mt-3`}
        disabled={locked}
        onClick={toVerification}
      >
        {REGISTRATION_TEXTS.haveCode}
      </button>
    </>
  );
}

function VerificationForm({
  controller,
  locked,
  email,
  codeSent,
}: {
  readonly controller: SignInController;
  readonly locked: boolean;
  readonly email: string;
  readonly codeSent: boolean;
}) {
  const code = useRef<HTMLInputElement>(null);
  const resend = useResendWait();

  const send = async () => {
    if (await controller.sendVerification(email)) {
      resend.start();
    }
  };
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void controller.verifyEmail(email, (code.current?.value ?? "").trim());
  };

  return (
    <form className="mt-5 flex flex-col gap-4" onSubmit={submit}>
      <p className="text-sm text-[#201f25]/75">{codeTarget(email)}</p>
      <Field
        ref={code}
        label={REGISTRATION_TEXTS.codeLabel}
        name="code"
        type="text"
        inputMode="numeric"
        pattern="[0-9]{6}"
        autoComplete="one-time-code"
        required
        disabled={locked}
      />
      <button
        type="button"
        className={`${SECONDARY_BUTTON} self-start border border-[#201f25]/20`}
        disabled={locked || resend.secondsLeft > 0}
        onClick={() => void send()}
      >
        {resend.secondsLeft > 0
          ? `${resend.secondsLeft}${REGISTRATION_TEXTS.resendSuffix}`
          : REGISTRATION_TEXTS.send}
      </button>
      {codeSent ? (
        <p role="status" className="text-sm text-[#201f25]/80">
          {REGISTRATION_TEXTS.sent}
        </p>
      ) : null}
      <StarBorderButton type="submit" disabled={locked} className="w-full">
        {REGISTRATION_TEXTS.verify}
      </StarBorderButton>
    </form>
  );
}

export function RegistrationPanel({
  controller,
  snapshot,
  initialEmail,
  onBack,
}: RegistrationPanelProps) {
  const [email, setEmail] = useState(initialEmail);
  const locked = !snapshot.enabled || snapshot.busy !== "idle";
  const step = snapshot.registrationStep;
  const heading =
    step === undefined
      ? REGISTRATION_TEXTS.createHeading
      : step === "verified"
        ? REGISTRATION_TEXTS.verifiedHeading
        : REGISTRATION_TEXTS.verifyHeading;

  return (
    <>
      <p className="text-xs tracking-widest text-[#201f25]/60">{REGISTRATION_TEXTS.step}</p>
      <h2 className="mt-1 text-2xl font-semibold">{heading}</h2>
      {step === undefined ? (
        <RegistrationForm controller={controller} locked={locked} onEmail={setEmail} />
      ) : step === "verified" ? (
        <p className="mt-3 text-sm text-[#201f25]/80">{REGISTRATION_TEXTS.verified}</p>
      ) : (
        <VerificationForm
          controller={controller}
          locked={locked}
          email={email}
          codeSent={step === "code_sent"}
        />
      )}
      <button
        type="button"
        className={`${SECONDARY_BUTTON} mt-3`}
        disabled={locked}
        onClick={onBack}
      >
        {REGISTRATION_TEXTS.back}
      </button>
    </>
  );
}
