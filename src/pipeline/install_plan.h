#pragma once
// The install plan: the steps of one component group as data, built from the
// package and the board's facts, and the one runner that carries them out through
// an executor (install_actions.h), with the board's messages. The pass around the
// groups (head, validity, checks, the groups in order) runs through the same
// executor, so the board and the package tool's rehearsal run one code.

#include <cstdint>
#include <string>
#include <vector>

#include "frame/update_request.h"
#include "pipeline/install_actions.h"
#include "pipeline/package_application.h"

namespace pipeline {

enum class Component { kKernel, kBootLoader, kProgram, kConfig };

// The folder that keeps the time-zone file while the configuration is written.
inline constexpr const char* kTimeZoneFolder = "/tmp/.update_localtime";

enum class StepKind {
  kVerify,                   // check the package (this process has not checked it yet)
  kCheckedBeforeDecryption,  // checked by this process before its own decryption: only logged
  kCopyModelFiles,
  kRemoveOem,
  kExtractTool,  // unpack the package's update tool for a relaunch
  kRelaunch,     // text: the relaunch words
  kLanguageSettings,
  kProvideTool,  // make "/tmp/busybox" runnable
  kDecrypt,
  kCustomisation,  // value 1: copy and load the archive; 0: only its length is logged
  kStopGarbageCollection,
  kRepairBootEnvironment,
  kWrite,        // component; value: the forcing boot loader rule; text: the revision it read
  kProgress,     // value: the percentage
  kShell,        // text: the command; before: the console line first; its result is not used
  kFreshFolder,  // text: a folder of the tool's own made afresh (mode 0700); its result is not used
};

struct Step {
  StepKind kind = StepKind::kProgress;
  Component component = Component::kKernel;
  int value = 0;
  std::string text;
  const char* before = nullptr;
  // kWrite: a failure becomes the group's result and the later steps still run.
  bool keep_going = false;

  bool operator==(const Step&) const = default;
};

// What a group's steps are built from besides the group itself.
struct GroupFacts {
  int forcing_rule = 0;  // the boot loader rule that holds on this board, 0 for none
  std::string revision;  // the revision the rules read
  bool copy_model_files = false;
};

// The steps of one group (context->group_bits and GroupName set, first-pass flag
// included) in the order the board runs them.
std::vector<Step> PlanGroupSteps(const ApplicationContext& context, const GroupFacts& facts);

// The boot loader rule, the revision and the model copy as this board gives them
// for the group.
GroupFacts GroupFactsOf(const ApplicationContext& context);

// Runs the steps; the group's result (0, or the first failure, or a kept result).
int RunGroupSteps(ApplicationContext* context, const std::vector<Step>& steps, InstallActions& actions);

// The package check of a pass with its messages: 0, frame::kResultCrcFailed or
// frame::kResultSignatureFailed.
int VerifyPackageWith(ApplicationContext* context, InstallActions& actions);

// The groups of the request, in order; 0 or the first failing group's result.
int ApplyPackageWith(ApplicationContext* context, InstallActions& actions);
int ApplyComponentGroupWith(ApplicationContext* context, InstallActions& actions);

// One pass of the update tool for the request (UPDATE_LoadUpdate's road): the
// run's result code, also published through the executor (Fail, CompleteCheck,
// Progress).
int RunUpdatePass(frame::UpdateRequest* request, InstallActions& actions);

// The check itself, without messages: what both executors compute from the
// package file.
int CheckPackageFile(const PackageCheck& check, const char* key_path);

}  // namespace pipeline
