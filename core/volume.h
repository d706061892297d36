// Mounted volumes: which volume holds a path, what it is (name, file
// system, UUID, hardware, space, flags), and the external volumes an
// operator would offer as card or destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mounts.h"

namespace tirn {

// One mounted volume; a plain value.
struct Volume {
  std::string mount;  // the mount point, as the mount table gives it
  std::string name;   // "Linux disk" for "/", else the mount point's last component
  std::string fs;     // "ExFAT", "FAT32", "NTFS" or the lower-cased type ("fuseblk" when
                      // a FUSE block drive's device cannot be read)
  // The file system's lasting identity (a serial on exFAT, FAT and NTFS),
  // read as lasting_drive_ids reads it.
  std::optional<std::string> uuid;
  std::optional<std::string> device;    // mount source
  std::optional<std::string> media;     // hardware model
  std::optional<std::string> protocol;  // "USB", "PCI-Express", "SATA", "SD", "Virtual"
  std::uint64_t device_id = ~std::uint64_t{0};  // st_dev of the mount point
  std::uint64_t free = 0;                       // bytes available to an unprivileged writer
  std::uint64_t total = 0;
  bool internal = false;
  bool case_sensitive = true;
  bool read_only = false;

  bool operator==(const Volume&) const = default;
};

// The volume holding an existing path; absent on any failure.
std::optional<Volume> volume_for_path(const std::filesystem::path& path);

// What ties an existing path to physical hardware: its file system (every
// subvolume and bind mount of one file system shares the mount table's
// device) and the whole disks behind that file system: the disk of a
// partition, the disks under a mapped or RAID device, every device of a
// btrfs made over several. Followed down through every layer the kernel
// names: a loop device to the keys of the file holding its image, or of the
// block device it is made over, an overlay to those of its upper and lower
// folders, a FUSE block drive to its device. Two paths that share a key lie
// on one drive. Read from the mount table and /sys, so every user gets the
// same keys. Empty when the path has no volume.
std::vector<std::string> drive_keys(const std::filesystem::path& path);

// What names the drive behind `keys` (a path's drive_keys) for as long as
// the drive lasts, wherever it is mounted next: the UUID of each file
// system on a block device ("uuid ...", a serial on exFAT, FAT and NTFS),
// the identifier of each partition in its disk's table ("part ...") and of
// each whole disk its partition table's identifier ("table ..."), all made
// at random when the drive was formatted or partitioned. (A disk's reported
// serial is not among them: USB bridges of one model may all report the
// same.) Read as the volumes read their UUID (Volume::uuid): from what the
// kernel tells anyone (a mounted file system's UUID, a btrfs's list and a
// partition's identifier in /sys), from udev's database and links where
// udev runs, and last from the device itself, which only root may open; a
// user who may not is told fewer names, never other ones. Read while the
// drives are there; a copy's drive, once unplugged, is still told apart
// from another by them where a mount point's name is not. Empty for what
// lives in memory or over a network.
std::vector<std::string> lasting_drive_ids(const std::vector<std::string>& keys);

// The drive keys of "/", "/home", "/var" and "/tmp" (those that exist): a
// path sharing one of them is on this computer's own disk, a drive image
// kept there included.
std::vector<std::string> system_drive_keys();

// The file-system type ("ntfs", "exfat", "vfat" ...) that a block device
// holds, as udev's database tells it, else read from the device itself;
// none when neither can be read. The device is read once per mount, so a
// list of drives read again and again reads each device once.
std::optional<std::string> device_fs_type(const MountEntry& mount);

// Device numbers of "/", "/home", "/var" and "/tmp" (those that exist).
std::vector<std::uint64_t> system_device_ids();

// The external volumes (under /media/, /run/media/, /mnt/), in table order.
std::vector<Volume> list_volumes();

// The ten-key JSON form of a volume.
nlohmann::json volume_to_json(const Volume& volume);
// name · fs · media · protocol, those present and not empty.
std::string describe_volume(const Volume& volume);
// True when the file system cannot hold files of 4 GB or more.
bool is_fat32(const Volume& volume);

// Display name and case sensitivity of a lower-cased file-system type.
std::string fs_display_name(std::string_view fs_type_lower);
bool fs_case_sensitive(std::string_view fs_type_lower);

}  // namespace tirn
