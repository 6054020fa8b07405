// The reference character's model digest, fixed at build time: only the model whose SHA-256 is
// this value gets the replay driver, the face driver, the source face view, the idle source and
// live speech motion. The build compares it with the generated reference character
// (tools/avatar_pack/make_reference_vrm.py) and stops when they differ, so a change of the
// generator must bring the new value here in the same commit.
export const PINNED_REFERENCE_DIGEST = "a7857261aa09b4245ea3459e29097353624d602511db8ec263e1c8379fb8aa2b";
