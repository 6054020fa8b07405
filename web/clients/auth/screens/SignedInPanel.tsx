// The card that shows who is signed in, with the sign-out button. What the service named the user
// is shown as text only.
import { useId } from "react";
import { SpotlightCard } from "../../ui/SpotlightCard";
import { StarBorderButton } from "../../ui/StarBorderButton";
import type { AuthIdentity } from "../rules";
import {
  useSignInController,
  type SignInController,
  type SignInProvider,
  type SignInSnapshot,
} from "../sign-in-controller";
import { SIGNED_IN_TEXTS } from "./texts";

export function SignedInCard({
  controller,
  snapshot,
  identity,
}: {
  readonly controller: SignInController;
  readonly snapshot: SignInSnapshot;
  readonly identity: AuthIdentity;
}) {
  const headingId = useId();
  return (
    <SpotlightCard className="p-6" role="region" aria-labelledby={headingId}>
      <h2 id={headingId} className="text-xs tracking-widest text-[#201f25]/60">
        {SIGNED_IN_TEXTS.heading}
      </h2>
      <p className="mt-1 text-lg font-semibold break-words">{identity.displayName}</p>
      <dl className="mt-3 grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
        <dt className="text-[#201f25]/60">{SIGNED_IN_TEXTS.subject}</dt>
        <dd className="break-all">{identity.subject}</dd>
        {identity.email !== undefined ? (
          <>
            <dt className="text-[#201f25]/60">{SIGNED_IN_TEXTS.email}</dt>
            <dd className="break-all">{identity.email}</dd>
          </>
        ) : null}
      </dl>
      <StarBorderButton
        type="button"
        className="mt-4"
        disabled={!snapshot.enabled || snapshot.busy !== "idle"}
        onClick={() => void controller.signOut()}
      >
        {SIGNED_IN_TEXTS.signOut}
      </StarBorderButton>
    </SpotlightCard>
  );
}

/** The signed-in card on its own (the settings drawer's), over a controller of its own; nothing
 *  while no one is signed in. */
export function SignedInPanel({
  provider,
  enabled = false,
}: {
  readonly provider: SignInProvider;
  readonly enabled?: boolean;
}) {
  const { controller, snapshot } = useSignInController(provider, enabled);
  return snapshot.auth.state === "authenticated" ? (
    <SignedInCard controller={controller} snapshot={snapshot} identity={snapshot.auth.identity} />
  ) : null;
}
