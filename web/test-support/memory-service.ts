// A page signed in on the native double, whose service has the memory routes (and the agent
// profiles they are reached through).
import { createPageServices, type PageServices } from "../clients/page-services";
import {
  ALICE,
  DirectSessions,
  MemoryDebugService,
  ServiceApi,
  SignInModel,
  inProcessInvoke,
  useNativeDouble,
} from "./native-double";

export interface SignedInMemoryService {
  readonly memory: MemoryDebugService;
  readonly services: PageServices;
  /** Signs in (again), which moves the page to a new sign-in epoch. */
  readonly signIn: () => Promise<unknown>;
}

export async function signedInMemoryService(): Promise<SignedInMemoryService> {
  const double = useNativeDouble();
  const api = new ServiceApi(double, new SignInModel(double));
  new DirectSessions(api);
  const memory = new MemoryDebugService(api);
  const services = createPageServices(inProcessInvoke(double));
  const signIn = () => services.provider.signIn({ username: ALICE.username, password: ALICE.password });
  await signIn();
  return { memory, services, signIn };
}
