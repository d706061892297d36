// Camera detection: the kind of device that wrote a volume, from the names
// at its top level.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tirn {

// "Sony", "Canon", "RED", "ARRI", "Blackmagic", "GoPro", "DJI", "Sound" or
// "Camera"; absent when the volume does not look like camera media.
using CameraKind = std::optional<std::string>;

CameraKind detect_camera(const std::filesystem::path& root);

}  // namespace tirn
