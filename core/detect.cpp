#include "detect.h"

namespace tirn {

CameraKind detect_camera(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tirn
