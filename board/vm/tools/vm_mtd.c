/* vm-mtd: flash and board-driver requests on the simulated board (VM tier).
 *
 *   vm-mtd info DEVICE                     type flags size erasesize writesize oobsize
 *   vm-mtd isbad DEVICE OFFSET             MEMGETBADBLOCK result, or "error <errno>"
 *   vm-mtd erase DEVICE [OFFSET LENGTH]    MEMERASE block by block (default: all),
 *                                          skipping bad blocks
 *   vm-mtd unlock DEVICE                   MEMUNLOCK of the whole device
 *   vm-mtd write DEVICE INPUT SKIP COUNT SEEK
 *                                          COUNT bytes of INPUT from SKIP onto
 *                                          DEVICE at SEEK, the way the board's
 *                                          NAND writer does it: bad blocks are
 *                                          skipped and the last page is padded
 *                                          with 0xff
 *   vm-mtd partinfo NAME [KIND]            part-info request to /dev/hal_misc;
 *                                          prints the path, or "error <errno>"
 *   vm-mtd nvram-set NAME VALUE            set request to /dev/hal_nvram
 *
 * Numbers take the C forms (0x.. hexadecimal). Exit status 0 on success, 1 when
 * the request failed (after printing "error <errno> <text>"), 2 on usage errors.
 * Used by tests and by the board's stand-ins; a static program, so that it starts
 * fast under emulation and needs nothing of the board's root. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define HAL_MISC_PART_INFO 0x00040D02u
#define HAL_NVRAM_SET 0x00040615u
#define PART_INFO_RECORD_SIZE 5184
#define NVRAM_NAME_SIZE 64
#define NVRAM_VALUE_SIZE 5120

static int Usage(void) {
  fputs(
      "usage: vm-mtd info|isbad|erase|unlock|write DEVICE ...\n"
      "       vm-mtd partinfo NAME [KIND] | nvram-set NAME VALUE\n",
      stderr);
  return 2;
}

static int Failed(const char* what) {
  int saved = errno;
  printf("error %d %s\n", saved, strerror(saved));
  fprintf(stderr, "vm-mtd: %s: %s\n", what, strerror(saved));
  return 1;
}

static int Number(const char* text, uint64_t* value) {
  char* end = NULL;
  errno = 0;
  unsigned long long parsed = strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') {
    fprintf(stderr, "vm-mtd: not a number: %s\n", text);
    return -1;
  }
  *value = parsed;
  return 0;
}

static int OpenDevice(const char* path, struct mtd_info_user* info) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  if (ioctl(fd, MEMGETINFO, info) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

static int Info(const char* device) {
  struct mtd_info_user info;
  int fd = OpenDevice(device, &info);
  if (fd < 0) return Failed(device);
  printf("type=%u flags=0x%x size=0x%x erasesize=0x%x writesize=0x%x oobsize=0x%x\n", info.type, info.flags, info.size,
         info.erasesize, info.writesize, info.oobsize);
  close(fd);
  return 0;
}

static int IsBad(const char* device, uint64_t offset) {
  struct mtd_info_user info;
  int fd = OpenDevice(device, &info);
  if (fd < 0) return Failed(device);
  loff_t where = (loff_t)offset;
  int result = ioctl(fd, MEMGETBADBLOCK, &where);
  if (result < 0) {
    int rc = Failed("MEMGETBADBLOCK");
    close(fd);
    return rc;
  }
  printf("%d\n", result);
  close(fd);
  return 0;
}

static int Erase(const char* device, uint64_t offset, uint64_t length, int whole) {
  struct mtd_info_user info;
  int fd = OpenDevice(device, &info);
  if (fd < 0) return Failed(device);
  if (whole) {
    offset = 0;
    length = info.size;
  }
  for (uint64_t at = offset; at < offset + length; at += info.erasesize) {
    loff_t where = (loff_t)at;
    if (ioctl(fd, MEMGETBADBLOCK, &where) > 0) continue;
    struct erase_info_user region = {(uint32_t)at, info.erasesize};
    if (ioctl(fd, MEMERASE, &region) != 0) {
      int rc = Failed("MEMERASE");
      close(fd);
      return rc;
    }
  }
  close(fd);
  return 0;
}

static int Unlock(const char* device) {
  struct mtd_info_user info;
  int fd = OpenDevice(device, &info);
  if (fd < 0) return Failed(device);
  struct erase_info_user region = {0, info.size};
  if (ioctl(fd, MEMUNLOCK, &region) != 0) {
    int rc = Failed("MEMUNLOCK");
    close(fd);
    return rc;
  }
  puts("0");
  close(fd);
  return 0;
}

static int Write(const char* device, const char* input, uint64_t skip, uint64_t count, uint64_t seek) {
  struct mtd_info_user info;
  int fd = OpenDevice(device, &info);
  if (fd < 0) return Failed(device);
  int in = open(input, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int rc = Failed(input);
    close(fd);
    return rc;
  }
  int rc = 0;
  uint32_t page = info.writesize ? info.writesize : 1;
  char* block = malloc(info.erasesize);
  if (block == NULL || seek % page != 0) {
    errno = block == NULL ? ENOMEM : EINVAL;
    rc = Failed("write");
    goto out;
  }
  uint64_t done = 0;
  uint64_t at = seek;
  while (done < count) {
    if (at >= info.size) {
      errno = ENOSPC;
      rc = Failed("write: past the end of the device");
      goto out;
    }
    uint64_t block_start = at - at % info.erasesize;
    loff_t where = (loff_t)block_start;
    int bad = ioctl(fd, MEMGETBADBLOCK, &where);
    if (bad < 0 && errno != EOPNOTSUPP) {
      rc = Failed("MEMGETBADBLOCK");
      goto out;
    }
    if (bad > 0) {
      at = block_start + info.erasesize;
      continue;
    }
    uint64_t room = block_start + info.erasesize - at;
    uint64_t chunk = count - done < room ? count - done : room;
    ssize_t got = pread(in, block, chunk, (off_t)(skip + done));
    if (got != (ssize_t)chunk) {
      if (got >= 0) errno = EIO;
      rc = Failed("short read of the input");
      goto out;
    }
    uint64_t padded = (chunk + page - 1) / page * page;
    memset(block + chunk, 0xff, padded - chunk);
    if (pwrite(fd, block, padded, (off_t)at) != (ssize_t)padded) {
      rc = Failed("write to the device");
      goto out;
    }
    done += chunk;
    at += padded;
  }
out:
  free(block);
  close(in);
  close(fd);
  return rc;
}

static int PartInfo(const char* name, uint32_t kind) {
  unsigned char record[PART_INFO_RECORD_SIZE];
  memset(record, 0, sizeof record);
  memcpy(record, &kind, sizeof kind);
  snprintf((char*)record + 4, 36, "%s", name);
  int fd = open("/dev/hal_misc", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Failed("/dev/hal_misc");
  if (ioctl(fd, HAL_MISC_PART_INFO, record) != 0) {
    int rc = Failed("part-info request");
    close(fd);
    return rc;
  }
  record[sizeof record - 1] = '\0';
  printf("%s\n", (char*)record + 40);
  close(fd);
  return 0;
}

static int NvramSet(const char* name, const char* value) {
  static char record[NVRAM_NAME_SIZE + NVRAM_VALUE_SIZE];
  memset(record, 0, sizeof record);
  snprintf(record, NVRAM_NAME_SIZE, "%s", name);
  snprintf(record + NVRAM_NAME_SIZE, NVRAM_VALUE_SIZE, "%s", value);
  int fd = open("/dev/hal_nvram", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Failed("/dev/hal_nvram");
  if (ioctl(fd, HAL_NVRAM_SET, record) != 0) {
    int rc = Failed("nvram set request");
    close(fd);
    return rc;
  }
  puts("0");
  close(fd);
  return 0;
}

int main(int argc, char* argv[]) {
  if (argc < 3) return Usage();
  const char* verb = argv[1];
  uint64_t a = 0, b = 0, c = 0;
  if (strcmp(verb, "info") == 0 && argc == 3) return Info(argv[2]);
  if (strcmp(verb, "isbad") == 0 && argc == 4) {
    if (Number(argv[3], &a) != 0) return 2;
    return IsBad(argv[2], a);
  }
  if (strcmp(verb, "erase") == 0 && (argc == 3 || argc == 5)) {
    if (argc == 5 && (Number(argv[3], &a) != 0 || Number(argv[4], &b) != 0)) return 2;
    return Erase(argv[2], a, b, argc == 3);
  }
  if (strcmp(verb, "unlock") == 0 && argc == 3) return Unlock(argv[2]);
  if (strcmp(verb, "write") == 0 && argc == 7) {
    if (Number(argv[4], &a) != 0 || Number(argv[5], &b) != 0 || Number(argv[6], &c) != 0) return 2;
    return Write(argv[2], argv[3], a, b, c);
  }
  if (strcmp(verb, "partinfo") == 0 && (argc == 3 || argc == 4)) {
    uint64_t kind = 3;
    if (argc == 4 && Number(argv[3], &kind) != 0) return 2;
    return PartInfo(argv[2], (uint32_t)kind);
  }
  if (strcmp(verb, "nvram-set") == 0 && argc == 4) return NvramSet(argv[2], argv[3]);
  return Usage();
}
