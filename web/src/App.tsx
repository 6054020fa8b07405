// The interface's top component; the screens join it as they are built, so for now it renders nothing.
export function App() {
  return null;
}
