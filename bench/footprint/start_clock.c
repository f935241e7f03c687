// Start-up time of a program to its first mapped top-level window with a given title, on the display of $DISPLAY:
//
//   footprint_start_clock TITLE TIMEOUT_MS PROGRAM [ARG...]
//
// Prints the milliseconds from just before the exec to the map, then the program's pid; the program is left
// running. Under Xvfb there is no window manager, so the program's top-level windows are the root's children.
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
    execv(argv[3], argv + 3);
    _exit(127);
  }
  while (now_ms() - start < timeout) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MapNotify && titled(dpy, ev.xmap.window, title)) {
        printf("%.1f %d\n", now_ms() - start, (int)pid);
        return 0;
      }
    }
    usleep(1000);
  }
  fprintf(stderr, "no window titled '%s' mapped within %.0f ms\n", title, timeout);
  printf("- %d\n", (int)pid);
  return 1;
}
