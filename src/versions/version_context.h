#pragma once
// The versions of board and package that one update run shares between its steps.

namespace versions {

struct VersionContext {
  char LocalInnerVersion[129] = {};
  char LocalPubVersion[129] = {};
  char ImagePubVersion[129] = {};
  char EncryptionMarker[17] = {};
  char KeyFactorText[65] = {};
};

// The run's context; written by the validity check, read by later steps of the worker.
VersionContext& TheVersionContext();

}  // namespace versions
