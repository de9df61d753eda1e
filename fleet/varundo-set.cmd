@echo off
rem Sets the user's location with the varundo.exe in this script's folder,
rem and nothing else: put both in a folder that users may read and only
rem administrators may write. For a Group Policy logon script, an Intune
rem Win32 app's install command run as the user (cmd /c varundo-set.cmd),
rem and the logon task of logon-task.yml. The location: 0x and its
rem hexadecimal number, here or as the one argument, with no double quote
rem in it (cmd cannot take such an argument apart).
rem
rem It logs what it found and the report to %TEMP%\varundo.log, anew at each
rem run. The first run for a user also keeps what it found in
rem %USERPROFILE%\varundo-before.txt, which no later run replaces. Exit
rem status: 0 set; 1 not set, or nothing done; 2 refused, nothing done.
set GEOID=0xB0

setlocal
rem A value from outside (the argument, %TEMP%, %USERPROFILE%,
rem %SystemRoot%, this script's folder) is expanded only inside double
rem quotes, where cmd takes no character of it for an operator. The
rem registry's values never are.
set "LOG=%TEMP%\varundo.log"
set "KEPT=%USERPROFILE%\varundo-before.txt"
set "PROGRAM=%~dp0varundo.exe"
if not defined TEMP goto no_log
rem The log holds this run's lines alone. One that cannot be removed (a
rem folder, which del would empty or ask about; a read-only file; one held
rem open) stops the run before anything changes.
if exist "%LOG%\*" goto no_log
del "%LOG%" >nul 2>&1
if exist "%LOG%" goto no_log

rem One argument, or none. %~1 and %~2 are the arguments without their
rem quotes: where one is empty, the argument is "" or none, and only then
rem is it expanded bare, to tell which.
if not "%~2"=="" goto second
set SECOND=%2
if defined SECOND goto second
if "%~1"=="" goto no_argument
set "GEOID=%~1"
goto check
:no_argument
set FIRST=%1
if defined FIRST set GEOID=

rem Nothing is changed unless GEOID is 0x and 1 to 8 hexadecimal digits: a
rem decimal (94) or a code (DE) would be read as another location.
:check
if not defined GEOID goto refuse
if /i not "%GEOID:~0,2%"=="0x" goto refuse
set "DIGITS=%GEOID:~2%"
if not defined DIGITS goto refuse
if not "%DIGITS:~0,8%"=="%DIGITS%" goto refuse
for /f "delims=0123456789abcdefABCDEF" %%c in ("0%DIGITS%") do goto refuse
set /a DECIMAL=0x%DIGITS%
if not exist "%PROGRAM%" goto no_program

rem What the user had, kept the first time, to set it back.
call :found >"%LOG%" 2>nul
if not exist "%LOG%" goto no_log
if not defined USERPROFILE goto not_kept
if exist "%KEPT%\*" goto not_kept
if not exist "%KEPT%" copy "%LOG%" "%KEPT%" >nul 2>&1
if not exist "%KEPT%" goto not_kept

rem Set when the report's line is the success line for the number wanted.
"%PROGRAM%" %GEOID% >>"%LOG%" 2>&1
set DONE=
for /f "usebackq delims=" %%l in ("%LOG%") do if "%%l"=="GeoLocation is set to %GEOID% (%DECIMAL%)." set DONE=1
if defined DONE exit /b 0
echo The location was not set.>>"%LOG%"
exit /b 1

rem Nation, Region and Name, as the registry holds them, each on a line:
rem the value, or none. (cmd /c, which runs the command, takes off the
rem outer pair of quotes.)
:found
call :value Nation
call :value Region
call :value Name
exit /b 0
:value
set FOUND=
for /f "tokens=1,2,*" %%a in ('""%SystemRoot%\System32\reg.exe" query "HKCU\Control Panel\International\Geo" /v %1"') do (
  if "%%b"=="REG_SZ" echo %1 %%c
  if "%%b"=="REG_SZ" set FOUND=1
)
if not defined FOUND echo %1 none
exit /b 0

:no_log
echo "%LOG%" cannot be written: the location was not set.
exit /b 1

:no_program
echo "%PROGRAM%" is not there: the location was not set.>"%LOG%"
type "%LOG%"
exit /b 1

:not_kept
echo "%KEPT%" cannot be written: the location was not set.>>"%LOG%"
type "%LOG%"
exit /b 1

:second
echo GEOID is "%~1", then "%~2": give one, 0x and the hexadecimal number, such as 0xB0.>"%LOG%"
type "%LOG%"
exit /b 2

:refuse
echo GEOID is "%GEOID%": write 0x and the hexadecimal number, such as 0xB0.>"%LOG%"
type "%LOG%"
exit /b 2
