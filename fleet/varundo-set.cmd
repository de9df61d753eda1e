@echo off
rem Sets the user's location with varundo.exe, from the folder of this
rem script, and keeps its report in %TEMP%\varundo.log. For a Group Policy
rem logon script, or an Intune Win32 app's install command run as the user
rem (cmd /c varundo-set.cmd). The location: 0x and its hexadecimal number.
set GEOID=0xB0

setlocal
set LOG=%TEMP%\varundo.log
rem Nothing is changed unless GEOID is 0x and 1 to 8 hexadecimal digits: a
rem decimal (94) or a code (DE) would be read as another location.
set DIGITS=x%GEOID:~2%
if /i not "%GEOID:~0,2%"=="0x" goto refuse
if "%DIGITS%"=="x" goto refuse
if not "%GEOID:~0,10%"=="%GEOID%" goto refuse
for %%d in (0 1 2 3 4 5 6 7 8 9 A B C D E F) do call set DIGITS=%%DIGITS:%%d=%%
if not "%DIGITS%"=="x" goto refuse
set /a DECIMAL=%GEOID%

rem Set when the report's line is the success line for the number wanted.
"%~dp0varundo.exe" %GEOID% > "%LOG%" 2>&1
findstr /c:"GeoLocation is set to " "%LOG%" 2>nul | findstr /c:" (%DECIMAL%)." >nul 2>&1 && exit /b 0
echo The location was not set.>>"%LOG%"
exit /b 1

:refuse
echo GEOID is %GEOID%: write 0x and the hexadecimal number, such as 0xB0.>"%LOG%"
type "%LOG%"
exit /b 2
