/* expect
run main -> 8200
run main -> 8200
*/
// An endless loop stops at the machine's instruction budget, every run.
int main()
{
	while (1);
	return 0;
}
