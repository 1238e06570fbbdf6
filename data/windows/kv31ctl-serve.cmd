@echo off
rem Opens the KV31-P module's web page: starts "kv31ctl serve" and opens the page in the
rem default browser. This window is the server: leave it open while you use the page, and end
rem it with Ctrl-C (or close the window).
rem
rem The module's port: edit the line "set MODULE_PORT=" below, e.g. set MODULE_PORT=3 for
rem COM3, or set MODULE_PORT=rtu+tcp://127.0.0.1:4001 for the demo simulator that
rem kv31sim-demo.cmd starts. Left empty, the page starts at its connection panel, where you
rem pick the port.
rem The page's own address: edit "set PAGE_PORT=" (8031 unless another program uses it).
setlocal
set MODULE_PORT=
set PAGE_PORT=8031

cd /d "%~dp0"
if defined MODULE_PORT (
  kv31ctl.exe serve --open --listen 127.0.0.1:%PAGE_PORT% --port %MODULE_PORT% %*
) else (
  kv31ctl.exe serve --open --listen 127.0.0.1:%PAGE_PORT% %*
)
rem A server that could not start says why: keep the window open to read it.
if errorlevel 1 pause
