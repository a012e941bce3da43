/* expect
reply GetViewFlag int 1
run main -> 1005 acc int 1
call SetViewFlag "Pump1", int 0
call dbr_GetLoaclVal "T101", ptr
call ed_GetText "Edit1", "", int 16
call OpenPic "overview.pic"
call GetViewFlag ""
call dbr_SetLoaclVal "T102", float 2.5
call dbr_SetLoaclVal "T103", char 65
call pin_Invoke "Trend1", "SetRange", ptr, double 0, double 100
real global level double 12.5
real global text "setpoint 40"
object Pump1 visible 0
request view PICN_GOTOPIC "overview.pic"
request host HSV_READLOCALVAL "T101"
request host HSV_WRITELOCALVAL "T102" float 2.5
request host HSV_WRITELOCALVAL "T103" int 65
*/
// Requests to the picture and the host as the callee sees them; anytype
// values keep their own types, counted calls get their count cell. In the
// picture, "" is the script's own object (shown) and no "Trend1" exists,
// so that call does nothing.
char text[16];
double level;

int main()
{
	SetViewFlag("Pump1", 0);
	dbr_GetLoaclVal("T101", &level);
	ed_GetText("Edit1", text, sizeof(text));
	OpenPic("overview.pic");
	int v = GetViewFlag("");
	float f = 2.5f;
	char ch = 'A';
	dbr_SetLoaclVal("T102", f);
	dbr_SetLoaclVal("T103", ch);
	int r;
	pin_Invoke("Trend1", "SetRange", &r, 0.0, 100.0);
	return v;
}
