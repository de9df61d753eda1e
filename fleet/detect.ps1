# An Intune Win32 app's detection script, and a Remediation's. Run as the
# user. When the user's location is GeoId, it prints "0xB0 set" (GeoId as
# written here) and exits 0; otherwise it prints nothing and exits 1. A
# GeoId that is not 0x and its hexadecimal number is an error: it says what
# to write, on the error stream, and exits 1. Read, never run: Debian has no
# PowerShell.
$GeoId = '0xB0'

if ($GeoId -notmatch '^0[xX][0-9A-Fa-f]{1,8}$') {
  Write-Error "GeoId is ${GeoId}: write 0x and the hexadecimal number, such as 0xB0."
  exit 1
}
$wanted = [Convert]::ToInt32($GeoId.Substring(2), 16)
$geo = Get-ItemProperty -Path 'HKCU:\Control Panel\International\Geo' -ErrorAction SilentlyContinue
if ("$($geo.Nation)" -eq "$wanted" -or "$($geo.Region)" -eq "$wanted") { Write-Output "$GeoId set"; exit 0 }
exit 1
