# Sets the user's location to GeoId with varundo.exe from
# %ProgramData%\Varundo, and exits 1 unless the program's report line is
# the success line for it: a Remediation's script. Run as the user. GeoId:
# 0x and its hexadecimal number.
$GeoId = '0xB0'

if ($GeoId -notmatch '^0[xX][0-9A-Fa-f]{1,8}$') {
  Write-Output "GeoId is ${GeoId}: write 0x and the hexadecimal number, such as 0xB0."
  exit 1
}
$wanted = [Convert]::ToInt32($GeoId.Substring(2), 16)
$exe = "$env:ProgramData\Varundo\varundo.exe"
if (-not (Test-Path $exe)) { Write-Output 'varundo.exe is not on this device yet'; exit 1 }
$report = @(& $exe $GeoId 2>&1)
Write-Output ($report -join ' ')
if ($report.Count -lt 3 -or $report[2] -notmatch '^GeoLocation is set to .*\((-?\d+)\)\.$' -or [int]$Matches[1] -ne $wanted) { exit 1 }
