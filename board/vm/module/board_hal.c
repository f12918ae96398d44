// SPDX-License-Identifier: GPL-2.0
/*
 * board_hal: the board drivers of the simulated recorder board (VM tier).
 *
 * The real board's kernel carries a misc driver ("/dev/hal_misc") that answers
 * part-info requests and an nvram driver ("/dev/hal_nvram") that sets boot
 * environment values, plus a few board facts in /proc.  This module stands in
 * for them at the same interface, and lets a test set the answers and read back
 * what the update tool asked for:
 *
 *   /dev/hal_misc        request 0x00040D02: record {u32 kind; char name[36];
 *                        char path[] from byte 40}; answered from
 *                        /proc/board_hal/partinfo ("name path" lines)
 *   /dev/hal_nvram       request 0x00040615: record {char name[64];
 *                        char value[5120]}; every set is appended to
 *                        /proc/board_hal/nvram as "name=value\n", with
 *                        backslash and line end in both written as "\\"
 *                        and "\n"
 *   /proc/board_type, /proc/uboot_rev, /proc/env, /proc/rmc/test
 *                        board facts; root may write them to set them up
 *   /proc/board_hal/partinfo_log   "kind=K name=N result=R\n" per request
 *   /proc/board_hal/partinfo_errno errno answered for unknown names (ENOENT)
 *   /proc/board_hal/nvram_errno    errno answered for every set (0: success)
 *
 * Writing any of the text files at offset 0 replaces its content; writing at
 * the end appends.  With parts="name@offset+size,..." the module also cuts
 * named partitions out of MTD device number `master` (the simulated chip), in
 * the order given, so that their device numbers follow that order.
 */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#define HAL_MISC_PART_INFO 0x00040D02u
#define HAL_NVRAM_SET 0x00040615u

#define PART_INFO_NAME_OFFSET 4
#define PART_INFO_NAME_SIZE 36
#define PART_INFO_PATH_OFFSET 40
#define PART_INFO_PATH_MAX 256 /* including the terminating NUL */

#define NVRAM_NAME_SIZE 64
#define NVRAM_VALUE_SIZE 5120
#define NVRAM_RECORD_SIZE (NVRAM_NAME_SIZE + NVRAM_VALUE_SIZE)

#define MAX_PARTS 16

static char* parts;
module_param(parts, charp, 0444);
MODULE_PARM_DESC(parts, "partitions to cut: name@offset+size,...");
static int master = -1;
module_param(master, int, 0444);
MODULE_PARM_DESC(master, "MTD device number to cut the partitions from");

/* A text file in /proc backed by a buffer of fixed capacity. */
struct text_file {
  const char* path;
  size_t cap;
  umode_t mode;
  struct mutex lock;
  char* buf;
  size_t len;
};

enum {
  TF_BOARD_TYPE,
  TF_UBOOT_REV,
  TF_ENV,
  TF_RMC_TEST,
  TF_PARTINFO,
  TF_PARTINFO_LOG,
  TF_PARTINFO_ERRNO,
  TF_NVRAM,
  TF_NVRAM_ERRNO,
  TF_COUNT
};

static struct text_file text_files[TF_COUNT] = {
    [TF_BOARD_TYPE] = {"board_type", 4096, 0644},
    [TF_UBOOT_REV] = {"uboot_rev", 4096, 0644},
    [TF_ENV] = {"env", 65536, 0644},
    [TF_RMC_TEST] = {"rmc/test", 4096, 0644},
    [TF_PARTINFO] = {"board_hal/partinfo", 16384, 0644},
    [TF_PARTINFO_LOG] = {"board_hal/partinfo_log", 65536, 0644},
    [TF_PARTINFO_ERRNO] = {"board_hal/partinfo_errno", 32, 0644},
    [TF_NVRAM] = {"board_hal/nvram", 1 << 20, 0644},
    [TF_NVRAM_ERRNO] = {"board_hal/nvram_errno", 32, 0644},
};

static struct proc_dir_entry* rmc_dir;
static struct proc_dir_entry* hal_dir;

static ssize_t text_read(struct file* file, char __user* ubuf, size_t count, loff_t* ppos) {
  struct text_file* tf = pde_data(file_inode(file));
  ssize_t ret;

  mutex_lock(&tf->lock);
  ret = simple_read_from_buffer(ubuf, count, ppos, tf->buf, tf->len);
  mutex_unlock(&tf->lock);
  return ret;
}

static ssize_t text_write(struct file* file, const char __user* ubuf, size_t count, loff_t* ppos) {
  struct text_file* tf = pde_data(file_inode(file));
  loff_t pos = *ppos;
  ssize_t ret = count;

  mutex_lock(&tf->lock);
  if (pos == 0) tf->len = 0;
  if (pos < 0 || pos > tf->len) {
    ret = -EINVAL;
  } else if (count > tf->cap - pos) {
    ret = -ENOSPC;
  } else if (copy_from_user(tf->buf + pos, ubuf, count)) {
    ret = -EFAULT;
  } else {
    if (pos + count > tf->len) tf->len = pos + count;
    *ppos = pos + count;
  }
  mutex_unlock(&tf->lock);
  return ret;
}

static const struct proc_ops text_ops = {
    .proc_read = text_read,
    .proc_write = text_write,
    .proc_lseek = default_llseek,
};

/* Appends formatted text to a file; silently drops what does not fit. */
static __printf(2, 3) void text_append(struct text_file* tf, const char* fmt, ...) {
  va_list args;
  size_t room;
  int n;

  mutex_lock(&tf->lock);
  room = tf->cap - tf->len;
  va_start(args, fmt);
  n = vsnprintf(tf->buf + tf->len, room, fmt, args);
  va_end(args);
  if (n >= 0 && (size_t)n < room) tf->len += n;
  mutex_unlock(&tf->lock);
}

/* Reads a decimal errno from a control file; 0 when empty or invalid. */
static int text_errno(struct text_file* tf, int fallback) {
  char num[32];
  int value;

  mutex_lock(&tf->lock);
  if (tf->len == 0) {
    mutex_unlock(&tf->lock);
    return fallback;
  }
  memcpy(num, tf->buf, min(tf->len, sizeof(num) - 1));
  num[min(tf->len, sizeof(num) - 1)] = '\0';
  mutex_unlock(&tf->lock);
  if (kstrtoint(strim(num), 0, &value) || value < 0 || value > 4095) return fallback;
  return value;
}

/*
 * Looks the name up in the partinfo table ("name path" per line) and copies
 * the path into out.  Returns 0 when found.
 */
static int partinfo_lookup(const char* name, char* out, size_t out_size) {
  struct text_file* tf = &text_files[TF_PARTINFO];
  size_t name_len = strlen(name);
  const char *p, *end;
  int found = -ENOENT;

  mutex_lock(&tf->lock);
  p = tf->buf;
  end = tf->buf + tf->len;
  while (p < end && found) {
    const char* eol = memchr(p, '\n', end - p);
    const char* line_end = eol ? eol : end;
    const char* space = memchr(p, ' ', line_end - p);

    if (space && space - p == name_len && memcmp(p, name, name_len) == 0) {
      size_t len = line_end - (space + 1);

      if (len >= out_size) {
        found = -ENAMETOOLONG;
      } else {
        memcpy(out, space + 1, len);
        out[len] = '\0';
        found = 0;
      }
    }
    p = eol ? eol + 1 : end;
  }
  mutex_unlock(&tf->lock);
  return found;
}

static long hal_misc_ioctl(struct file* file, unsigned int cmd, unsigned long arg) {
  void __user* uarg = (void __user*)arg;
  char head[PART_INFO_PATH_OFFSET];
  char name[PART_INFO_NAME_SIZE];
  char path[PART_INFO_PATH_MAX];
  u32 kind;
  int ret;

  if (cmd != HAL_MISC_PART_INFO) return -ENOTTY;
  if (copy_from_user(head, uarg, sizeof(head))) return -EFAULT;
  memcpy(&kind, head, sizeof(kind));
  kind = le32_to_cpu(kind);
  memcpy(name, head + PART_INFO_NAME_OFFSET, sizeof(name));
  if (!memchr(name, '\0', sizeof(name))) {
    name[sizeof(name) - 1] = '\0';
    ret = -EINVAL;
  } else {
    ret = partinfo_lookup(name, path, sizeof(path));
    if (ret == -ENOENT) ret = -text_errno(&text_files[TF_PARTINFO_ERRNO], ENOENT);
    if (ret == 0 && copy_to_user(uarg + PART_INFO_PATH_OFFSET, path, strlen(path) + 1)) ret = -EFAULT;
  }
  text_append(&text_files[TF_PARTINFO_LOG], "kind=%u name=%s result=%d\n", kind, name, ret);
  return ret;
}

/* Copies text with backslash and line end escaped; out has room for twice the text. */
static void escape_into(char* out, const char* text) {
  for (; *text; text++) {
    if (*text == '\\' || *text == '\n') {
      *out++ = '\\';
      *out++ = *text == '\n' ? 'n' : '\\';
    } else {
      *out++ = *text;
    }
  }
  *out = '\0';
}

static long hal_nvram_ioctl(struct file* file, unsigned int cmd, unsigned long arg) {
  char* record;
  int err;

  if (cmd != HAL_NVRAM_SET) return -ENOTTY;
  record = kmalloc(NVRAM_RECORD_SIZE, GFP_KERNEL);
  if (!record) return -ENOMEM;
  if (copy_from_user(record, (void __user*)arg, NVRAM_RECORD_SIZE)) {
    kfree(record);
    return -EFAULT;
  }
  record[NVRAM_NAME_SIZE - 1] = '\0';
  record[NVRAM_RECORD_SIZE - 1] = '\0';
  err = text_errno(&text_files[TF_NVRAM_ERRNO], 0);
  if (record[0] == '\0') err = EINVAL;
  if (!err) {
    char* line = kmalloc(2 * NVRAM_RECORD_SIZE + 2, GFP_KERNEL);
    if (!line) {
      kfree(record);
      return -ENOMEM;
    }
    escape_into(line, record);
    strcat(line, "=");
    escape_into(line + strlen(line), record + NVRAM_NAME_SIZE);
    text_append(&text_files[TF_NVRAM], "%s\n", line);
    kfree(line);
  }
  kfree(record);
  return -err;
}

static const struct file_operations hal_misc_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = hal_misc_ioctl,
    .compat_ioctl = compat_ptr_ioctl,
    .llseek = noop_llseek,
};

static const struct file_operations hal_nvram_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = hal_nvram_ioctl,
    .compat_ioctl = compat_ptr_ioctl,
    .llseek = noop_llseek,
};

static struct miscdevice hal_misc_dev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "hal_misc",
    .fops = &hal_misc_fops,
    .mode = 0666,
};

static struct miscdevice hal_nvram_dev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "hal_nvram",
    .fops = &hal_nvram_fops,
    .mode = 0666,
};

/* Partitions cut from the master device. */
static struct mtd_info* master_mtd;
static char* part_names[MAX_PARTS];
static int part_count;

static void remove_parts(void) {
  /* The partitions are the last devices registered, in order. */
  while (part_count > 0) {
    struct mtd_info* mtd;

    part_count--;
    mtd = get_mtd_device_nm(part_names[part_count]);
    if (!IS_ERR(mtd)) {
      int index = mtd->index;

      put_mtd_device(mtd);
      mtd_del_partition(master_mtd, index);
    }
    kfree(part_names[part_count]);
  }
  if (master_mtd) {
    put_mtd_device(master_mtd);
    master_mtd = NULL;
  }
}

static int add_parts(void) {
  char *spec, *cursor, *item;
  int ret = 0;

  if (!parts || !*parts) return 0;
  if (master < 0) {
    pr_err("board_hal: parts given without master\n");
    return -EINVAL;
  }
  master_mtd = get_mtd_device(NULL, master);
  if (IS_ERR(master_mtd)) {
    ret = PTR_ERR(master_mtd);
    master_mtd = NULL;
    pr_err("board_hal: no mtd%d (%d)\n", master, ret);
    return ret;
  }
  spec = kstrdup(parts, GFP_KERNEL);
  if (!spec) {
    remove_parts();
    return -ENOMEM;
  }
  cursor = spec;
  while ((item = strsep(&cursor, ",")) != NULL) {
    char* at = strchr(item, '@');
    char* plus = at ? strchr(at, '+') : NULL;
    unsigned long long offset, size;

    if (!*item) continue;
    if (!at || !plus || at == item || part_count == MAX_PARTS) {
      ret = -EINVAL;
      break;
    }
    *at = '\0';
    *plus = '\0';
    if (kstrtoull(at + 1, 0, &offset) || kstrtoull(plus + 1, 0, &size)) {
      ret = -EINVAL;
      break;
    }
    part_names[part_count] = kstrdup(item, GFP_KERNEL);
    if (!part_names[part_count]) {
      ret = -ENOMEM;
      break;
    }
    ret = mtd_add_partition(master_mtd, part_names[part_count], offset, size);
    if (ret) {
      pr_err("board_hal: partition %s@%llx+%llx: %d\n", item, offset, size, ret);
      kfree(part_names[part_count]);
      break;
    }
    part_count++;
  }
  kfree(spec);
  if (ret) remove_parts();
  return ret;
}

static void remove_text_files(void) {
  int i;

  for (i = TF_COUNT - 1; i >= 0; i--) {
    if (text_files[i].buf) {
      remove_proc_entry(text_files[i].path, NULL);
      vfree(text_files[i].buf);
      text_files[i].buf = NULL;
    }
  }
  if (hal_dir) remove_proc_entry("board_hal", NULL);
  if (rmc_dir) remove_proc_entry("rmc", NULL);
}

static int create_text_files(void) {
  int i;

  rmc_dir = proc_mkdir("rmc", NULL);
  hal_dir = proc_mkdir("board_hal", NULL);
  if (!rmc_dir || !hal_dir) return -ENOMEM;
  for (i = 0; i < TF_COUNT; i++) {
    struct text_file* tf = &text_files[i];

    mutex_init(&tf->lock);
    tf->buf = vzalloc(tf->cap);
    if (!tf->buf) return -ENOMEM;
    if (!proc_create_data(tf->path, tf->mode, NULL, &text_ops, tf)) {
      vfree(tf->buf);
      tf->buf = NULL;
      return -ENOMEM;
    }
  }
  return 0;
}

static int __init board_hal_init(void) {
  int ret;

  ret = create_text_files();
  if (ret) goto fail_text;
  ret = misc_register(&hal_misc_dev);
  if (ret) goto fail_text;
  ret = misc_register(&hal_nvram_dev);
  if (ret) goto fail_misc;
  ret = add_parts();
  if (ret) goto fail_nvram;
  return 0;

fail_nvram:
  misc_deregister(&hal_nvram_dev);
fail_misc:
  misc_deregister(&hal_misc_dev);
fail_text:
  remove_text_files();
  return ret;
}

static void __exit board_hal_exit(void) {
  remove_parts();
  misc_deregister(&hal_nvram_dev);
  misc_deregister(&hal_misc_dev);
  remove_text_files();
}

module_init(board_hal_init);
module_exit(board_hal_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Simulated board drivers: hal_misc, hal_nvram, board facts");
