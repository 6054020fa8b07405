// The screen shown until the user is signed in: the sign-in form, or the registration panel it
// opens, inside the frame, with the feedback line under either.
//
// The password is never held in React state: it is read from its field when the form is
// submitted and the field is emptied at once, so the page keeps it no longer than the call.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { SpotlightCard } from "../../ui/SpotlightCard";
import { StarBorderButton } from "../../ui/StarBorderButton";
import type { SignInController, SignInSnapshot } from "../sign-in-controller";
import { RegistrationPanel } from "./RegistrationPanel";
import { SignInFrame } from "./SignInFrame";
import { FeedbackLine, Field, SECONDARY_BUTTON, emptyField } from "./parts";
import { SIGN_IN_TEXTS } from "./texts";

export interface SignInScreenProps {
  readonly controller: SignInController;
  readonly snapshot: SignInSnapshot;
}

function SignInForm({
  controller,
  snapshot,
  onRegister,
  onVerify,
}: SignInScreenProps & {
  readonly onRegister: () => void;
  readonly onVerify: (email: string) => void;
}) {
  const username = useRef<HTMLInputElement>(null);
  const password = useRef<HTMLInputElement>(null);
  const { enabled, busy, error } = snapshot;
  const locked = !enabled || busy !== "idle";

  useEffect(() => {
    if (!enabled) {
      emptyField(password.current);
    }
  }, [enabled]);
  useEffect(() => {
    const field = password.current;
    return () => emptyField(field);
  }, []);

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const credentials = {
      username: username.current?.value ?? "",
      password: password.current?.value ?? "",
    };
    emptyField(password.current);
    if (controller.getSnapshot().enabled) {
      void controller.signIn(credentials);
    }
  };

  return (
    <>
      <p className="text-xs tracking-widest text-[#201f25]/60">{SIGN_IN_TEXTS.step}</p>
      <h2 className="mt-1 text-2xl font-semibold">{SIGN_IN_TEXTS.heading}</h2>
      <p className="mt-2 text-sm text-[#201f25]/75">
        {enabled ? SIGN_IN_TEXTS.hint : SIGN_IN_TEXTS.disabledHint}
      </p>
      <form className="mt-5" onSubmit={submit}>
        <fieldset className="flex flex-col gap-4">
          <legend className="mb-3 text-sm font-semibold">{SIGN_IN_TEXTS.legend}</legend>
          <Field
            ref={username}
            label={SIGN_IN_TEXTS.usernameLabel}
            name="username"
            type="text"
            maxLength={320}
            placeholder={SIGN_IN_TEXTS.usernamePlaceholder}
            required
            disabled={locked}
          />
          <Field
            ref={password}
            label={SIGN_IN_TEXTS.passwordLabel}
            name="password"
            type="password"
            maxLength={512}
            placeholder={SIGN_IN_TEXTS.passwordPlaceholder}
            autoComplete="off"
            required
            disabled={locked}
          />
          <StarBorderButton type="submit" disabled={locked} className="w-full">
            {busy === "login" ? SIGN_IN_TEXTS.submitting : SIGN_IN_TEXTS.submit}
          </StarBorderButton>
        </fieldset>
      </form>
      <div className="mt-3 flex flex-wrap gap-1">
        <button
          type="button"
          className={SECONDARY_BUTTON}
          disabled={locked}
          onClick={() => void controller.restoreSession()}
        >
          {busy === "restore" ? SIGN_IN_TEXTS.restoring : SIGN_IN_TEXTS.restore}
        </button>
        <button
          type="button"
          className={SECONDARY_BUTTON}
          disabled={locked}
          onClick={() => {
            emptyField(password.current);
            controller.resetFeedback();
            onRegister();
          }}
        >
          {SIGN_IN_TEXTS.register}
        </button>
        {error === "auth_verification_required" ? (
          <button
            type="button"
            className={SECONDARY_BUTTON}
            disabled={locked}
            onClick={() => onVerify((username.current?.value ?? "").trim())}
          >
            {SIGN_IN_TEXTS.verify}
          </button>
        ) : null}
        {error === "auth_local_clear_failed" ? (
          <button
            type="button"
            className={SECONDARY_BUTTON}
            disabled={locked}
            onClick={() => void controller.signOut()}
          >
            {SIGN_IN_TEXTS.retrySignOut}
          </button>
        ) : null}
      </div>
    </>
  );
}

export function SignInScreen({ controller, snapshot }: SignInScreenProps) {
  // The registration panel, once opened, with the address it verifies.
  const [registration, setRegistration] = useState<{ email: string } | null>(null);
  return (
    <SignInFrame busy={snapshot.busy !== "idle"}>
      <SpotlightCard className="p-7 shadow-2xl shadow-black/30">
        {registration === null ? (
          <SignInForm
            controller={controller}
            snapshot={snapshot}
            onRegister={() => setRegistration({ email: "" })}
            onVerify={(email) => {
              controller.beginVerification();
              setRegistration({ email });
            }}
          />
        ) : (
          <RegistrationPanel
            controller={controller}
            snapshot={snapshot}
            initialEmail={registration.email}
            onBack={() => {
              controller.resetFeedback();
              setRegistration(null);
            }}
          />
        )}
        <FeedbackLine snapshot={snapshot} />
      </SpotlightCard>
    </SignInFrame>
  );
}
