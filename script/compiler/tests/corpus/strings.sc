/* expect
recorded run main -> 1005 acc int 0
real run main -> 1005 acc int 3
real global buf "Pump 1"
real global out "42 Pump 1 3.14"
call strcpy "", "Pump"
call strcat "", " 1"
call sprintf "", "%d %s %.2f", int 42, "", double 3.1415899999999999
call strtok "a,b,,c", ","
*/
// The text functions' calling convention: arguments pushed last first, the
// count cell of sprintf pushed last. Where the calls are only recorded
// (each answers int 0) strtok's loop ends at once; performed, it finds the
// three non-empty fields.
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
