// platform paths — the folders start-up needs: the executable's, the working
// folder and the per-user application-data folder; and the folder sync that
// makes a new or renamed file's name durable.
//
// Each is nullopt when the system cannot give it. Thread-safety: safe from any
// thread (current_dir reflects the process-wide working folder at the call).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/environment.hpp"

namespace tallvane::platform {

// The full path of the running executable (/proc/self/exe).
std::optional<std::filesystem::path> executable_path();

// The folder that holds the running executable.
std::optional<std::filesystem::path> executable_dir();

// The process's current working folder.
std::optional<std::filesystem::path> current_dir();

// The APPDATA variable when it is set, as given; nullopt otherwise (usual on Linux).
std::optional<std::filesystem::path> app_data_dir(const EnvLookup& env = process_environment());

// Syncs the folder's list of names, so a file created or renamed in it
// survives a power cut. An empty path is the working folder. Returns 0, or the
// errno of the failed open or sync.
int sync_folder(const std::filesystem::path& folder);

}  // namespace tallvane::platform
