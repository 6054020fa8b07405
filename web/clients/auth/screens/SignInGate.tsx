// The sign-in gate: the sign-in screen until a sign-in is settled (and while any action runs), then
// the signed-in card, when asked for, and what the gate guards.
import type { ReactNode } from "react";
import type { AuthIdentity } from "../rules";
import { useSignInController, type SignInProvider } from "../sign-in-controller";
import { SignInScreen } from "./SignInScreen";
import { SignedInCard } from "./SignedInPanel";

export interface SignInGateProps {
  readonly provider: SignInProvider;
  /** Whether signing in is offered at all (default false). */
  readonly enabled?: boolean;
  /** What a signed-in user sees: elements, or a function of the identity. */
  readonly children?: ReactNode | ((identity: AuthIdentity) => ReactNode);
  /** Whether the signed-in card is shown above the children (default true). */
  readonly sessionPanel?: boolean;
}

export function SignInGate({
  provider,
  enabled = false,
  children,
  sessionPanel = true,
}: SignInGateProps) {
  const { controller, snapshot } = useSignInController(provider, enabled);
  const { auth } = snapshot;
  if (!enabled || auth.state !== "authenticated" || snapshot.busy !== "idle") {
    return <SignInScreen controller={controller} snapshot={snapshot} />;
  }
  return (
    <>
      {sessionPanel ? (
        <SignedInCard controller={controller} snapshot={snapshot} identity={auth.identity} />
      ) : null}
      {typeof children === "function" ? children(auth.identity) : children}
    </>
  );
}
