// The main window's view: inside the desktop shell everything waits behind the sign-in gate, and
// each signed-in identity gets a shell of its own; a browser preview shows the shell without
// anyone signed in.
import { useState } from "react";
import { SignInGate } from "../clients/auth/screens/SignInGate";
import { invoke, isDesktopShell } from "../clients/bridge";
import { createPageServices } from "../clients/page-services";
import { MainShell } from "./MainShell";

export function MainApp() {
  // Built once for the life of the view: the sign-in and its epochs live in it.
  const [services] = useState(() => createPageServices(invoke));
  const [inShell] = useState(isDesktopShell);
  if (!inShell) {
    return <MainShell services={services} />;
  }
  return (
    <div className="auth-gate h-full w-full">
      <SignInGate provider={services.provider} enabled sessionPanel={false}>
        {(identity) => <MainShell key={identity.subject} services={services} identity={identity} />}
      </SignInGate>
    </div>
  );
}
