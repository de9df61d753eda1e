# Exits 0 and says so when the user's location is GeoId, and exits 1 and
# prints nothing otherwise: an Intune Win32 app's detection script, and a
# Remediation's. Run as the user. GeoId: 0x and its hexadecimal number.
$GeoId = '0xB0'

if ($GeoId -notmatch '^0[xX][0-9A-Fa-f]{1,8}$') {
  Write-Error "GeoId is ${GeoId}: write 0x and the hexadecimal number, such as 0xB0."
  exit 1
}
$wanted = [Convert]::ToInt32($GeoId.Substring(2), 16)
$geo = Get-ItemProperty -Path 'HKCU:\Control Panel\International\Geo' -ErrorAction SilentlyContinue
if ("$($geo.Nation)" -eq "$wanted" -or "$($geo.Region)" -eq "$wanted") { Write-Output "$GeoId set"; exit 0 }
exit 1
