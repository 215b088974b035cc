// pyconfig.h for compiling against CPython 3.11's headers with mingw-w64
// for 64-bit Windows. Only for checking that the shell's Windows code
// compiles: nothing built with it is linked or run.
#pragma once
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define Py_ENABLE_SHARED 1
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_SHORT 2
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define HAVE_LARGEFILE_SUPPORT
#define HAVE_UINTPTR_T 1
#define HAVE_INTPTR_T 1
#define HAVE_STDARG_PROTOTYPES
#define HAVE_WCHAR_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define PY_LONG_LONG long long
#define PY_FORMAT_SIZE_T "z"
#define Py_WINVER 0x0602
#define Py_NTDDI 0x06020000
#define PLATFORM "win32"
#define COMPILER "[GCC]"
#define PY_SSIZE_T_CLEAN
#define DONT_HAVE_SIG_ALARM
#define DONT_HAVE_SIG_PAUSE
#define LONG_BIT 32
#define WORD_BIT 32
#define HAVE_SSIZE_T 1
