#pragma once
// The host's PATH for tests that must not reach the host's own Windows-tool names.

#include <filesystem>
#include <string>

namespace qfh::test {

// `path` (a PATH value) with every host program named nvidia-smi out of reach: a
// folder holding one is replaced by a folder under `links_root` of links to its
// other entries. A host with an NVIDIA driver then answers as the stand-ins say.
std::string path_without_host_nvidia_smi(const std::string& path, const std::filesystem::path& links_root);

}  // namespace qfh::test
