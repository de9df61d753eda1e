# A Remediation's script, run as the user: sets the user's location to
# GeoId with varundo.exe from %ProgramData%\Varundo, and exits 1 unless the
# program's report line is the success line for it. The first run for a
# user keeps what it found in %USERPROFILE%\varundo-before.txt, as
# varundo-set.cmd does; no later run replaces it. GeoId: 0x and its
# hexadecimal number. Read, never run: Debian has no PowerShell.
$GeoId = '0xB0'

if ($GeoId -notmatch '^0[xX][0-9A-Fa-f]{1,8}$') {
  Write-Output "GeoId is ${GeoId}: write 0x and the hexadecimal number, such as 0xB0."
  exit 1
}
$wanted = [Convert]::ToInt32($GeoId.Substring(2), 16)
$exe = "$env:ProgramData\Varundo\varundo.exe"
if (-not (Test-Path $exe)) { Write-Output 'varundo.exe is not on this device yet'; exit 1 }
$kept = Join-Path $env:USERPROFILE 'varundo-before.txt'
if (-not (Test-Path -LiteralPath $kept)) {
  $geo = Get-ItemProperty -Path 'HKCU:\Control Panel\International\Geo' -ErrorAction SilentlyContinue
  $found = foreach ($name in 'Nation', 'Region', 'Name') {
    $value = "$($geo.$name)"
    if ($value -eq '') { $value = 'none' }
    "$name $value"
  }
  try { [IO.File]::WriteAllText($kept, ($found -join "`r`n") + "`r`n", [Text.Encoding]::ASCII) }
  catch { Write-Output "$kept cannot be written: the location was not set"; exit 1 }
}
$report = @(& $exe $GeoId 2>&1)
Write-Output ($report -join ' ')
if ($report.Count -lt 3 -or $report[2] -notmatch '^GeoLocation is set to .*\((-?\d+)\)\.$' -or [int]$Matches[1] -ne $wanted) { exit 1 }
