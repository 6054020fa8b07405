// The paths of this build folder and source tree that test programs and benchmarks read: the
// programs they start, their fixtures and reference scripts. Each program is given the ones it
// reads in a source the build generates for it (veltaro_build_paths in cmake/build_paths.cmake),
// so that the sources reading them compile to the same object in every clone. All are absolute.
#pragma once

namespace build_paths {

// Programs of this build.
extern const char* const kMorvekPath;              // the worker, morvek
extern const char* const kWorkerOutputDir;         // morvek's folder, with libonnxruntime.so
extern const char* const kTestWorkerPath;          // the stand-in worker the client's tests pack
extern const char* const kDravikPath;              // the client, dravik
extern const char* const kDravikInvokePath;        // the command harness around the client
extern const char* const kDravikFailingStartPath;  // a client whose start-up fails on request
extern const char* const kDravikShellCheckPath;    // the client's pieces in the desktop shell
extern const char* const kSpawnParentPath;         // a parent that starts a child and waits
extern const char* const kOrtLibraryPath;          // libonnxruntime.so beside morvek
extern const char* const kRuntimeStubTooOldPath;   // a runtime library with no table of our version
extern const char* const kRuntimeStubNoEntryPath;  // a runtime library without the entry point

// Files and folders the build or the tests make.
extern const char* const kClientResourceDir;    // dravik's folder: the packs, the recorded fixtures
extern const char* const kResultGoldensDir;     // the golden animation results
extern const char* const kSpeechResourcesDir;   // the stand-in speech resources beside morvek
extern const char* const kProbeModelsDir;       // models that break the worker's tensor contract
extern const char* const kSpeechFixturePath;    // 20 s of speech, 16000 Hz 32-bit floats
extern const char* const kReferenceVrmRecord;   // the reference character's pinned record
extern const char* const kProbeSampleJpeg;      // the renderer probe's sample picture
extern const char* const kUpdateTestKeyFolder;  // the update tests' key pairs

// Files of the source tree.
extern const char* const kTestPeersDir;             // tests/peers
extern const char* const kServiceDoubleDir;         // tests/service_double
extern const char* const kAni2ClientPath;           // the scripted ANI2 client
extern const char* const kMakeUpdatePackage;        // tools/make_update_package
extern const char* const kAssetFixtureDir;          // the shell's asset table fixture
extern const char* const kIpcWireCases;             // tests/ipc-wire/cases.json
extern const char* const kPageBridgeJs;             // the shell's page bridge script
extern const char* const kAudioResamplerReference;  // numpy reference of the resampler
extern const char* const kSessionNormalReference;   // numpy draws of the noise generators
extern const char* const kPoseReferenceScript;      // numpy rendering of the pose math

}  // namespace build_paths
