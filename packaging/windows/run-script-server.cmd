@echo off
rem Starts script-server.exe in this file's folder (the folder that holds
rem "scripts"), wherever it is started from, and keeps the window open once
rem the program has ended, so that its last line can be read: a window opened
rem by a double-click on the .exe itself closes the moment it ends.
setlocal
cd /d "%~dp0"
script-server.exe
echo.
echo script-server has ended (exit code %ERRORLEVEL%).
pause
