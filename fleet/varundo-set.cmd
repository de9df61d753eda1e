@echo off
rem Sets the user's location with varundo.exe, from the folder of this
rem script, and logs the location it found and the report to
rem %TEMP%\varundo.log. For a Group Policy logon script or an Intune Win32
rem app's install command run as the user (cmd /c varundo-set.cmd), and
rem for the logon task of logon-task.yml, which gives the identifier as the
rem first argument. The location: 0x and its hexadecimal number.
set GEOID=0xB0

setlocal
if not "%~1"=="" set "GEOID=%~1"
set LOG=%TEMP%\varundo.log
rem The log holds this run's lines alone: one that cannot be removed or
rem written (a read-only one, say) fails the run before anything changes.
del "%LOG%" >nul 2>&1
if exist "%LOG%" goto no_log
rem Nothing is changed unless GEOID is 0x and 1 to 8 hexadecimal digits: a
rem decimal (94) or a code (DE) would be read as another location.
set DIGITS=x%GEOID:~2%
if /i not "%GEOID:~0,2%"=="0x" goto refuse
if "%DIGITS%"=="x" goto refuse
if not "%GEOID:~0,10%"=="%GEOID%" goto refuse
for %%d in (0 1 2 3 4 5 6 7 8 9 A B C D E F) do call set DIGITS=%%DIGITS:%%d=%%
if not "%DIGITS%"=="x" goto refuse
set /a DECIMAL=%GEOID%

rem The location found, to set it back: Nation for a nation, Region for a
rem region, in decimal, or none.
set NATION=none
set REGION=none
for /f "tokens=1,3" %%a in ('reg query "HKCU\Control Panel\International\Geo" 2^>nul') do (
  if /i "%%a"=="Nation" set NATION=%%b
  if /i "%%a"=="Region" set REGION=%%b
)
echo Found: Nation %NATION%, Region %REGION%.>"%LOG%"
if not exist "%LOG%" goto no_log

rem Set when the report's line is the success line for the number wanted.
"%~dp0varundo.exe" %GEOID% >>"%LOG%" 2>&1
findstr /c:"GeoLocation is set to " "%LOG%" 2>nul | findstr /c:" (%DECIMAL%)." >nul 2>&1 && exit /b 0
echo The location was not set.>>"%LOG%"
exit /b 1

:no_log
echo %LOG% cannot be written: the location was not set.
exit /b 1

:refuse
echo GEOID is %GEOID%: write 0x and the hexadecimal number, such as 0xB0.>"%LOG%"
type "%LOG%"
exit /b 2
