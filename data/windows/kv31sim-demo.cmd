@echo off
rem A simulated KV31-P module on this PC, to try kv31ctl and its web page without a module: one
rem module at station 1 (9600 baud, 8N1, ID 14972) behind a simulated Ethernet gateway on this
rem PC only (127.0.0.1). Leave this window open while you try it; Ctrl-C ends it.
rem The gateway's ports: edit the two lines below when another program uses them (or set
rem KV31SIM_RTU_PORT and KV31SIM_TCP_PORT before starting it; 0 picks free ones).
setlocal
if not defined KV31SIM_RTU_PORT set KV31SIM_RTU_PORT=4001
if not defined KV31SIM_TCP_PORT set KV31SIM_TCP_PORT=1502

cd /d "%~dp0"
echo The simulated module answers at
echo   --port rtu+tcp://127.0.0.1:%KV31SIM_RTU_PORT%   (RTU over TCP)
echo   --port tcp://127.0.0.1:%KV31SIM_TCP_PORT%       (Modbus TCP)
echo In another command prompt, in this folder:
echo   kv31ctl --port rtu+tcp://127.0.0.1:%KV31SIM_RTU_PORT% get id
echo   kv31ctl --port rtu+tcp://127.0.0.1:%KV31SIM_RTU_PORT% set output1 5V
echo The web page: set MODULE_PORT=rtu+tcp://127.0.0.1:%KV31SIM_RTU_PORT% in kv31ctl-serve.cmd, then
echo double-click it (or give that address in the page's connection panel).
echo.
kv31sim.exe --rtu-tcp %KV31SIM_RTU_PORT% --tcp %KV31SIM_TCP_PORT% %*
if errorlevel 1 pause
