/* expect
run main -> 1005 acc int 0
call strcpy "", "Pump"
call strcat "", " 1"
call sprintf "", "%d %s %.2f", int 42, "", double 3.1415899999999999
call strtok "a,b,,c", ","
*/
// The text functions' calling convention: arguments pushed last first, the
// count cell of sprintf pushed last. The calls are recorded, not performed
// (each answers int 0), so strtok's loop ends at once.
char buf[32];
char out[64];

int main()
{
	strcpy(buf, "Pump");
	strcat(buf, " 1");
	sprintf(out, "%d %s %.2f", 42, buf, 3.14159);
	char line[16] = "a,b,,c";
	int n = 0;
	char* t = strtok(line, ",");
	while (t != 0) {
		n++;
		t = strtok(0, ",");
	}
	return n;
}
