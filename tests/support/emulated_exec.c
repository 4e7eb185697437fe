/* Preloaded (LD_PRELOAD) into every process of the test run of a build for
 * another processor (32-bit x86, 64-bit ARM) whose programs the kernel does
 * not run and binfmt_misc does not hand to qemu either: a program that
 * starts a program of the build's target starts the emulator with it
 * instead, keeping its argv[0], as binfmt_misc would. Built twice, for
 * x86_64 (the shells and tools of the system) and for the target (the
 * emulated programs, through which it passes on to the programs they
 * start); LD_PRELOAD names both through $LIB, which each loader expands to
 * its own library folder.
 *
 * Compiled in: the emulator's path (VARNEX_QEMU) and the ELF class and
 * machine of the programs it runs (VARNEX_EMULATED_ELF_CLASS,
 * VARNEX_EMULATED_ELF_MACHINE). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

typedef int (*ExecveFn)(const char *, char *const[], char *const[]);

/* Whether path is an ELF executable or shared object of the target. */
static int IsTargetProgram(const char *path) {
    unsigned char header[20];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, header, sizeof header);
    close(fd);
    return n == (ssize_t)sizeof header && memcmp(header, "\177ELF", 4) == 0
           && header[4] == VARNEX_EMULATED_ELF_CLASS && header[5] == 1 /* little-endian */
           && header[18] == (VARNEX_EMULATED_ELF_MACHINE & 0xff) && header[19] == (VARNEX_EMULATED_ELF_MACHINE >> 8);
}

/* Starts path with argv and envp through the real execve, or, for a
 * program of the target, the emulator with "-0 argv[0] path argv[1...]".
 * Returns -1 with errno set, as execve. */
static int Exec(const char *path, char *const argv[], char *const envp[]) {
    ExecveFn real = (ExecveFn)dlsym(RTLD_NEXT, "execve");
    if (!IsTargetProgram(path)) return real(path, argv, envp);
    size_t argc = 0;
    while (argv[argc] != NULL) argc++;
    char **emulated = malloc((argc + 5) * sizeof *emulated);
    if (emulated == NULL) {
        errno = ENOMEM;
        return -1;
    }
    emulated[0] = (char *)VARNEX_QEMU;
    emulated[1] = (char *)"-0";
    emulated[2] = (char *)(argc > 0 ? argv[0] : path);
    emulated[3] = (char *)path;
    for (size_t i = 1; i <= argc; i++) emulated[i + 3] = argv[i];
    if (argc == 0) emulated[4] = NULL;
    real(VARNEX_QEMU, emulated, envp);
    int saved = errno;
    free(emulated);
    errno = saved;
    return -1;
}

/* The file that execvp would start for name: name itself if it has a
 * slash, else the first executable file of that name in PATH. Returns 0
 * if there is none. */
static int Find(const char *name, char *found, size_t size) {
    if (strchr(name, '/') != NULL) return snprintf(found, size, "%s", name) < (int)size;
    const char *path = getenv("PATH");
    if (path == NULL) path = "/bin:/usr/bin";
    for (const char *p = path;; p++) {
        const char *end = strchrnul(p, ':');
        int length = (int)(end - p);
        int n = length == 0 ? snprintf(found, size, "%s", name) : snprintf(found, size, "%.*s/%s", length, p, name);
        if (n < (int)size && access(found, X_OK) == 0) return 1;
        if (*end == '\0') return 0;
        p = end;
    }
}

/* As execvpe; everything but a program of the target is left to the real one
 * (its search, its errors, its shell for scripts without "#!"). */
static int ExecSearching(const char *file, char *const argv[], char *const envp[]) {
    char found[PATH_MAX];
    if (Find(file, found, sizeof found) && IsTargetProgram(found)) return Exec(found, argv, envp);
    ExecveFn real = (ExecveFn)dlsym(RTLD_NEXT, "execvpe");
    return real(file, argv, envp);
}

int execve(const char *path, char *const argv[], char *const envp[]) {
    return Exec(path, argv, envp);
}

int execv(const char *path, char *const argv[]) {
    return Exec(path, argv, environ);
}

int execvp(const char *file, char *const argv[]) {
    return ExecSearching(file, argv, environ);
}

int execvpe(const char *file, char *const argv[], char *const envp[]) {
    return ExecSearching(file, argv, envp);
}
