// Start-up time of a program to its first mapped top-level window with a given title, on the display of $DISPLAY:
//
//   footprint_start_clock TITLE TIMEOUT_MS PROGRAM [ARG...]
//
// Prints the milliseconds from just before the exec to the map, the CPU milliseconds the program's own process used
// by then (its CPU clock runs on across an exec; the web process is not in it), then the program's pid; the program
// is left running. On a loaded machine the first figure grows with the load and the second hardly does. Under Xvfb
// there is no window manager, so the program's top-level windows are the root's children.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int titled(Display* dpy, Window w, const char* title) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False), net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = NULL;
  int same = 0;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    same = strcmp((const char*)data, title) == 0;
    XFree(data);
    if (same) return 1;
  }
  char* name = NULL;
  if (XFetchName(dpy, w, &name) && name) {
    same = strcmp(name, title) == 0;
    XFree(name);
  }
  return same;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: footprint_start_clock TITLE TIMEOUT_MS PROGRAM [ARG...]\n");
    return 2;
  }
  const char* title = argv[1];
  const double timeout = atof(argv[2]);
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return 2;
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);
  const double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    close(ConnectionNumber(dpy));
    // The program's output is not this clock's: only the time and the pid go to standard output.
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  while (now_ms() - start < timeout) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MapNotify && titled(dpy, ev.xmap.window, title)) {
        const double wall = now_ms() - start;
        clockid_t clock;
        struct timespec cpu = {0, 0};
        if (clock_getcpuclockid(pid, &clock) == 0) clock_gettime(clock, &cpu);
        printf("%.1f %.1f %d\n", wall, cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6, (int)pid);
        return 0;
      }
    }
    usleep(1000);
  }
  fprintf(stderr, "no window titled '%s' mapped within %.0f ms\n", title, timeout);
  printf("- - %d\n", (int)pid);
  return 1;
}
